// The service's wording of RapidJSON's syntax errors in a JSON inventory.
#pragma once

#include <rapidjson/error/error.h>

namespace sdsync::s3 {

// Turns a RapidJSON error code into a fixed phrase, a string literal the caller need not free.
// ReadErrorText calls it last, after read errors, depth, a wrong top-level kind, early end and NUL
// bytes, and appends the offset itself.
inline const char* ParseErrorText(rapidjson::ParseErrorCode code) {
  using namespace rapidjson;
  switch (code) {
    case kParseErrorValueInvalid: return "invalid value";
    case kParseErrorObjectMissName: return "expected a member name in quotes";
    case kParseErrorObjectMissColon: return "expected ':' after a member name";
    case kParseErrorObjectMissCommaOrCurlyBracket: return "expected ',' or '}' after a member";
    case kParseErrorArrayMissCommaOrSquareBracket: return "expected ',' or ']' after an element";
    case kParseErrorStringUnicodeEscapeInvalidHex: return "invalid hexadecimal digits in a \\u escape";
    case kParseErrorStringUnicodeSurrogateInvalid: return "invalid surrogate pair in a \\u escape";
    case kParseErrorStringEscapeInvalid: return "invalid escape in a string";
    case kParseErrorStringMissQuotationMark: return "string not closed";
    // Without the encoding validation flag, RapidJSON gives this code only for an unescaped byte
    // below 0x20, hence the narrower wording.
    case kParseErrorStringInvalidEncoding: return "control character in a string";
    case kParseErrorNumberTooBig: return "number too big";
    case kParseErrorNumberMissFraction: return "missing digits after the decimal point";
    case kParseErrorNumberMissExponent: return "missing digits in the exponent";
    // Codes for an empty document or a handler's stop would land here, but ReadErrorText words
    // those cases first.
    default: return "syntax error";
  }
}

}  // namespace sdsync::s3
