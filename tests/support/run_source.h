// The executable's two sources, run as the service runs them: the run and
// its files recorded in telemetry, a failed run's fatal entry ending the
// process. For tests of a whole job.
#pragma once

#include "cmd/svc/start.h"

namespace sdsync::testing {

inline void RunS3(const Config& config) { RunSource(DefaultSources()[0], config); }
inline void RunNetbox(const Config& config) { RunSource(DefaultSources()[1], config); }

}  // namespace sdsync::testing
