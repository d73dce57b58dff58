/*
 * Times simdjson on one JSON file held in memory: three rounds of 200 parses with one reused
 * parser, each printing its speed in millions of bytes per second.
 */
#include <simdjson.h>
#include <chrono>
#include <iostream>
int main(){
  auto ps = simdjson::padded_string::load("/tmp/sj/page.json").value();
  simdjson::dom::parser p;
  std::cout << simdjson::get_active_implementation()->name() << "\n";
  for (int r=0;r<3;r++){
  auto t0=std::chrono::steady_clock::now();
  int n=200;
  for(int i=0;i<n;i++){ auto e = p.parse(ps); if (e.error()) return 1; }
  auto t1=std::chrono::steady_clock::now();
  double s=std::chrono::duration<double>(t1-t0).count();
  std::cout << ps.size()*n/s/1e6 << " MB/s\n";}
}
