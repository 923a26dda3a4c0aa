// Benchmarks that come in pairs named "<Name>_Ours..." and "<Name>_OpenSsl...": after the run a
// table gives each pair's speed ratio (OpenSSL time / our time: 1.0 = as fast, above 1 = faster
// than OpenSSL).
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

struct OpenSslPairReporter : benchmark::ConsoleReporter {
  const char* heading;
  int name_width;
  int decimals;
  std::map<std::string, double> ours, theirs;

  OpenSslPairReporter(const char* heading_, int name_width_, int decimals_)
      : heading(heading_), name_width(name_width_), decimals(decimals_) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      double t = r.GetAdjustedRealTime();
      size_t at;
      if ((at = name.find("_Ours")) != std::string::npos) ours[name.substr(0, at) + name.substr(at + 5)] = t;
      if ((at = name.find("_OpenSsl")) != std::string::npos) theirs[name.substr(0, at) + name.substr(at + 8)] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\n%-*s %12s %12s %8s\n", name_width, heading, "ours", "openssl", "ratio");
    for (const auto& [name, t] : ours) {
      auto it = theirs.find(name);
      if (it == theirs.end()) continue;
      printf("%-*s %12.*f %12.*f %8.2f\n", name_width, name.c_str(), decimals, t, decimals, it->second, it->second / t);
    }
  }
};
