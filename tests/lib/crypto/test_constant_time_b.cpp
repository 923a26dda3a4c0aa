// Constant time of X25519 and the P-256 scalar multiplications (the ctgrind technique): the
// CtProbeB cases mark their secrets undefined and run again, alone, under valgrind's memcheck,
// which reports any branch or memory index that depends on a secret. Outside valgrind the
// marking does nothing and the cases simply run.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/memcheck.h>

#include <string>

#include "crypto_test_b.h"
#include "lib/crypto/crypto_p256.h"
#include "lib/crypto/crypto_x25519.h"

using namespace cryptob_test;

#define SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#define PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))

TEST(CtProbeB, X25519) {
  u8 k[32], peer[32], out[32];
  for (int i = 0; i < 32; i++) {
    k[i] = (u8)(i * 29 + 3);
    peer[i] = (u8)(i * 13 + 1);
  }
  SECRET(k, 32);
  SECRET(peer, 32);
  int ok = x25519_shared(out, k, peer);
  x25519_public_key(peer, k);
  PUBLIC(&ok, sizeof(ok));
  PUBLIC(out, 32);
  EXPECT_EQ(ok, 1);
  // Both builds of the ladder directly. Valgrind's CPUID hides ADX (it runs the instructions), so
  // the outer run tells the inner one that this processor has them.
  SECRET(k, 32);
  SECRET(peer, 32);
  x25519_ladder_portable(out, k, peer, 255);
  PUBLIC(out, 32);
  if ((crypto_cpu_features() & CRYPTO_CPU_MULX) || getenv("CRYPTOB_CT_ADX")) {
    SECRET(k, 32);
    SECRET(peer, 32);
    x25519_ladder_adx(out, k, peer, 255);
    PUBLIC(out, 32);
  }
}

TEST(CtProbeB, P256ScalarMultiplication) {
  u8 k[32], g[65];
  std::vector<u8> one(32, 0);
  one[31] = 1;
  ASSERT_EQ(p256_public_key(one.data(), g), 1);
  P256Point base, r;
  ASSERT_EQ(p256_point_decode(g, &base), 1);
  for (int i = 0; i < 32; i++) k[i] = (u8)(i * 37 + 11);
  k[31] &= 0x7f;  // below n
  SECRET(k, 32);
  p256_mul_base(&r, k);
  PUBLIC(&r, sizeof(r));
  SECRET(k, 32);
  SECRET(&base, sizeof(base));  // the peer's point is secret-dependent in no way, but be strict
  p256_mul_point(&r, k, &base);
  PUBLIC(&r, sizeof(r));
  u8 x[32];
  EXPECT_EQ(p256_point_to_affine_bytes(&r, x, nullptr), 1);
}

// The point addition of P-256 has one branch by design: two equal finite inputs are doubled
// instead. It is never taken inside the scalar multiplications (their inputs never coincide for
// scalars in [1, n - 1]); this suppression covers exactly that branch (the function's only
// data-dependent jump) and nothing else.
static const char* kSuppressions =
    "{\n"
    "   p256_point_add_equal_points\n"
    "   Memcheck:Cond\n"
    "   fun:_Z14p256_point_addP9P256PointPKS_iS2_\n"
    "}\n";

TEST(ConstantTimeB, X25519AndP256UnderMemcheck) {
#ifdef QX_SANITIZE
  GTEST_SKIP() << "valgrind cannot run a sanitizer build; the release build runs this check";
#endif
  if (getenv("CRYPTOB_CT_PROBE")) return;  // already the inner run
  char supp[] = "/tmp/cryptob_ct_XXXXXX";
  int fd = mkstemp(supp);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kSuppressions, strlen(kSuppressions)), (ssize_t)strlen(kSuppressions));
  close(fd);
  const char* adx = (crypto_cpu_features() & CRYPTO_CPU_MULX) ? "CRYPTOB_CT_ADX=1 " : "";
  std::string cmd = std::string(adx) + "CRYPTOB_CT_PROBE=1 valgrind --tool=memcheck --error-exitcode=99 -q --suppressions=" +
                    supp + " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter='CtProbeB.*' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string log;
  char buf[4096];
  while (fgets(buf, sizeof(buf), p)) log += buf;
  int status = pclose(p);
  unlink(supp);
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_NE(log.find("[  PASSED  ] 2 tests"), std::string::npos) << log;
}
