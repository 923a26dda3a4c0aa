// Helpers of the certificate tests: shell commands in a temporary folder, hex, PEM files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/net/x509/net_x509.h"
#include "os/net/net_test_util.h"

namespace x509test {

using nettest::read_file;
using nettest::TempDir;
using nettest::write_file;

// Runs a shell command line in `dir`; its exit code, output (stdout and stderr) in *out.
inline int sh(const TempDir& dir, const std::string& command, std::string* out = nullptr) {
  std::string log = dir.file("sh.out");
  int rc = nettest::run({"/bin/sh", "-c", "cd '" + dir.path + "' && " + command}, log, 120000);
  if (out) *out = read_file(log);
  return rc;
}

inline std::vector<u8> bytes_of(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

inline std::string hex(const u8* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

inline std::vector<u8> unhex(const std::string& h) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((u8)std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Decodes block `index` of a label from a PEM file.
inline std::vector<u8> pem_file(const std::string& path, const char* label, u32 index = 0) {
  std::string text = read_file(path);
  std::vector<u8> out(text.size() + 1);
  u32 n = pem_decode(text.data(), (u32)text.size(), label, index, out.data(), (u32)out.size());
  out.resize(n);
  return out;
}

inline std::string pem_text(const char* label, const std::vector<u8>& der) {
  std::string out(der.size() * 2 + 200, '\0');
  u32 n = net_pem_encode(label, der.data(), (u32)der.size(), out.data(), (u32)out.size());
  out.resize(n);
  return out;
}

}  // namespace x509test
