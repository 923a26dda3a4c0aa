// Constant time: the probe program runs the secret-handling code under valgrind's memcheck with
// every secret marked undefined, so a branch or a memory index that depends on one is reported.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "lib/crypto/crypto_random.h"

// Runs the probe's case under memcheck and returns valgrind's error count (-1 when it did not run).
static int memcheck_errors(const char* which, std::string* log) {
  // Valgrind's CPUID hides ADX (it runs the instructions): tell the probe this processor has it.
  const char* mulx = (crypto_cpu_features_probe() & CRYPTO_CPU_MULX) ? "CRYPTO_CT_MULX=1 " : "";
  std::string cmd = std::string(mulx) + "valgrind --tool=memcheck --error-exitcode=99 --track-origins=no -q " + QX_CRYPTO_CT_PROBE + " " +
                    which + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  while (fgets(buf, sizeof(buf), p)) *log += buf;
  int status = pclose(p);
  if (!WIFEXITED(status)) return -1;
  int code = WEXITSTATUS(status);
  if (code == 0) return 0;
  if (code == 99) {
    // Count the reports ("Conditional jump", "Use of uninitialised value" ...).
    int n = 0;
    for (size_t at = 0; (at = log->find("uninitialised", at)) != std::string::npos; at++) n++;
    return n > 0 ? n : 1;
  }
  return -1;
}

TEST(ConstantTime, SymmetricPrimitivesHaveNoSecretBranchesOrIndexes) {
#ifdef QX_SANITIZE
  GTEST_SKIP() << "valgrind cannot run a sanitizer build; the release build runs this check";
#endif
  // One valgrind start for every case; a report names the function in its stack trace.
  std::string log;
  EXPECT_EQ(memcheck_errors("equal aes_portable ghash_portable gcm_portable chacha_poly sha256_hmac rsa_exp", &log), 0)
      << log;
}

// The harness itself notices a secret-dependent branch.
TEST(ConstantTime, HarnessCatchesALeak) {
#ifdef QX_SANITIZE
  GTEST_SKIP() << "valgrind cannot run a sanitizer build; the release build runs this check";
#endif
  std::string log;
  EXPECT_GT(memcheck_errors("leak", &log), 0) << log;
}
