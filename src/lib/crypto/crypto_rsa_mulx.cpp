// The Montgomery kernels of crypto_rsa_mont.h compiled for processors with BMI2 and ADX
// (x86-64-v3 and later): MULX products that leave the flags alone and ADCX/ADOX additions.
// Called only after crypto_cpu_features reported CRYPTO_CPU_MULX.
#include "lib/crypto/crypto_rsa_mont.h"

void rsa_mont_mul_16_mulx(u64* out, const u64* a, const u64* b, const u64* m, u64 m0) {
  mont_mul_fixed<16>(out, a, b, m, m0);
}
void rsa_mont_sqr_16_mulx(u64* out, const u64* a, const u64* m, u64 m0) { mont_sqr_fixed<16>(out, a, m, m0); }
void rsa_mont_mul_32_mulx(u64* out, const u64* a, const u64* b, const u64* m, u64 m0) {
  mont_mul_fixed<32>(out, a, b, m, m0);
}
void rsa_mont_sqr_32_mulx(u64* out, const u64* a, const u64* m, u64 m0) { mont_sqr_fixed<32>(out, a, m, m0); }
void rsa_mont_mul_24_mulx(u64* out, const u64* a, const u64* b, const u64* m, u64 m0) {
  mont_mul_fixed<24>(out, a, b, m, m0);
}
void rsa_mont_sqr_24_mulx(u64* out, const u64* a, const u64* m, u64 m0) { mont_sqr_fixed<24>(out, a, m, m0); }
