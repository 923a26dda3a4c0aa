// P-256 arithmetic on four 64-bit limbs in Montgomery form, with constant-time scalar multiplication.
#include "lib/crypto/crypto_p256.h"

#include <string.h>

#include "lib/crypto/crypto_random.h"

// Implements P-256 in layers: modular arithmetic on limbs, Jacobian points on top of it, then
// scalar multiplication and the key operations. Keys arrive as big-endian bytes, are
// range-checked, and are byte-reversed so that the multipliers can read scalar bits from the low
// end. Results stay in Montgomery form with a projective Z until one inversion at the end turns
// them into affine bytes. The multipliers for private scalars scan whole tables and choose with
// masks, while the combined multiplication for signature checks branches on its public inputs.
// Apart from constant tables the code keeps no state between calls.
typedef unsigned __int128 u128;

namespace {

// Has no Z because table entries are taken to have Z = 1, which lets p256_point_add use its
// shorter mixed path. Infinity cannot be expressed here, so the lookups handle index 0 separately.
struct P256Affine {
  P256Fe x, y;  // Montgomery form
};

const u64 kP[4] = {0xffffffffffffffffull, 0x00000000ffffffffull, 0x0000000000000000ull, 0xffffffff00000001ull};
const u64 kN[4] = {0xf3b9cac2fc632551ull, 0xbce6faada7179e84ull, 0xffffffffffffffffull, 0xffffffff00000000ull};
const u64 kN0 = 0xccd1c8aaee00bc4full;  // -n^-1 mod 2^64; for p it is 1
// Exponent for p256_scalar_inv, most significant byte first, so its bits are consumed in storage
// order.
const u8 kNMinus2[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
                         0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84,
                         0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x4f};
const u8 kPBytes[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const u8 kBBytes[32] = {0x5a, 0xc6, 0x35, 0xd8, 0xaa, 0x3a, 0x93, 0xe7, 0xb3, 0xeb, 0xbd, 0x55,
                        0x76, 0x98, 0x86, 0xbc, 0x65, 0x1d, 0x06, 0xb0, 0xcc, 0x53, 0xb0, 0xf6,
                        0x3b, 0xce, 0x3c, 0x3e, 0x27, 0xd2, 0x60, 0x4b};
// R^2 mod p, and kRRn is the same for n. Multiplying a by it in mont_mul gives a R^2 R^-1 = a R,
// which is how a value enters Montgomery form.
const u64 kRRp[4] = {0x0000000000000003ull, 0xfffffffbffffffffull, 0xfffffffffffffffeull, 0x00000004fffffffdull};
const u64 kRRn[4] = {0x83244c95be79eea2ull, 0x4699799c49bd6fa6ull, 0x2845b2392b6bec59ull, 0x66e12d94f3d95620ull};
const u64 kOneP[4] = {0x0000000000000001ull, 0xffffffff00000000ull, 0xffffffffffffffffull, 0x00000000fffffffeull};  // R mod p
// Comb tables for the generator G. For p256_mul_base to yield k G, the entry for index d, stored
// at d - 1, must be the sum of 2^(64 j) G over the set bits j of d. Index 5 (binary 101), for
// example, stands for G + 2^128 G. kComb2 holds the same sums multiplied by 2^32.
const P256Affine kComb1[15] = {
    {{0x79e730d418a9143cull, 0x75ba95fc5fedb601ull, 0x79fb732b77622510ull, 0x18905f76a53755c6ull},
     {0xddf25357ce95560aull, 0x8b4ab8e4ba19e45cull, 0xd2e88688dd21f325ull, 0x8571ff1825885d85ull}},
    {{0x4f922fc516a0d2bbull, 0x0d5cc16c1a623499ull, 0x9241cf3a57c62c8bull, 0x2f5e6961fd1b667full},
     {0x5c15c70bf5a01797ull, 0x3d20b44d60956192ull, 0x04911b37071fdb52ull, 0xf648f9168d6f0f7bull}},
    {{0x9e566847e137bbbcull, 0xe434469e8a6a0becull, 0xb1c4276179d73463ull, 0x5abe0285133d0015ull},
     {0x92aa837cc04c7dabull, 0x573d9f4c43260c07ull, 0x0c93156278e6cc37ull, 0x94bb725b6b6f7383ull}},
    {{0x62a8c244bfe20925ull, 0x91c19ac38fdce867ull, 0x5a96a5d5dd387063ull, 0x61d587d421d324f6ull},
     {0xe87673a2a37173eaull, 0x2384800853778b65ull, 0x10f8441e05bab43eull, 0xfa11fe124621efbeull}},
    {{0x1c891f2b2cb19ffdull, 0x01ba8d5bb1923c23ull, 0xb6d03d678ac5ca8eull, 0x586eb04c1f13bedcull},
     {0x0c35c6e527e8ed09ull, 0x1e81a33c1819ede2ull, 0x278fd6c056c652faull, 0x19d5ac0870864f11ull}},
    {{0x62577734d2b533d5ull, 0x673b8af6a1bdddc0ull, 0x577e7c9aa79ec293ull, 0xbb6de651c3b266b1ull},
     {0xe7e9303ab65259b3ull, 0xd6a0afd3d03a7480ull, 0xc5ac83d19b3cfc27ull, 0x60b4619a5d18b99bull}},
    {{0xbd6a38e11ae5aa1cull, 0xb8b7652b49e73658ull, 0x0b130014ee5f87edull, 0x9d0f27b2aeebffcdull},
     {0xca9246317a730a55ull, 0x9c955b2fddbbc83aull, 0x07c1dfe0ac019a71ull, 0x244a566d356ec48dull}},
    {{0x56f8410ef4f8b16aull, 0x97241afec47b266aull, 0x0a406b8e6d9c87c1ull, 0x803f3e02cd42ab1bull},
     {0x7f0309a804dbec69ull, 0xa83b85f73bbad05full, 0xc6097273ad8e197full, 0xc097440e5067adc1ull}},
    {{0x846a56f2c379ab34ull, 0xa8ee068b841df8d1ull, 0x20314459176c68efull, 0xf1af32d5915f1f30ull},
     {0x99c375315d75bd50ull, 0x837cffbaf72f67bcull, 0x0613a41848d7723full, 0x23d0f130e2d41c8bull}},
    {{0xed93e225d5be5a2bull, 0x6fe799835934f3c6ull, 0x4314092622626ffcull, 0x50bbb4d97990216aull},
     {0x378191c6e57ec63eull, 0x65422c40181dcdb2ull, 0x41a8099b0236e0f6ull, 0x2b10011801fe49c3ull}},
    {{0xfc68b5c59b391593ull, 0xc385f5a2598270fcull, 0x7144f3aad19adcbbull, 0xdd55899983fbae0cull},
     {0x93b88b8e74b82ff4ull, 0xd2e03c4071e734c9ull, 0x9a7a9eaf43c0322aull, 0xe6e4c551149d6041ull}},
    {{0x5fe14bfe80ec21feull, 0xf6ce116ac255be82ull, 0x98bc5a072f4a5d67ull, 0xfad27148db7e63afull},
     {0x90c0b6ac29ab05b3ull, 0x37a9a83c4e251ae6ull, 0x0a7dc875c2aade7dull, 0x77387de39f0e1a84ull}},
    {{0x1e9ecc49a56c0dd7ull, 0xa5cffcd846086c74ull, 0x8f7a1408f505aeceull, 0xb37b85c0bef0c47eull},
     {0x3596b6e4cc0e6a8full, 0xfd6d4bbf6b388f23ull, 0xaba453fac39cef4eull, 0x9c135ac8f9f628d5ull}},
    {{0x0a1c729495c8f8beull, 0x2961c4803bf362bfull, 0x9e418403df63d4acull, 0xc109f9cb91ece900ull},
     {0xc2d095d058945705ull, 0xb9083d96ddeb85c0ull, 0x84692b8d7a40449bull, 0x9bc3344f2eee1ee1ull}},
    {{0x0d5ae35642913074ull, 0x55491b2748a542b1ull, 0x469ca665b310732aull, 0x29591d525f1a4cc1ull},
     {0xe76f5b6bb84f983full, 0xbe7eef419f5f84e1ull, 0x1200d49680baa189ull, 0x6376551f18ef332cull}},
};
const P256Affine kComb2[15] = {
    {{0x202886024147519aull, 0xd0981eac26b372f0ull, 0xa9d4a7caa785ebc8ull, 0xd953c50ddbdf58e9ull},
     {0x9d6361ccfd590f8full, 0x72e9626b44e6c917ull, 0x7fd9611022eb64cfull, 0x863ebb7e9eb288f3ull}},
    {{0x4fe7ee31b0e63d34ull, 0xf4600572a9e54fabull, 0xc0493334d5e7b5a4ull, 0x8589fb9206d54831ull},
     {0xaa70f5cc6583553aull, 0x0879094ae25649e5ull, 0xcc90450710044652ull, 0xebb0696d02541c4full}},
    {{0xabbaa0c03b89da99ull, 0xa6f2d79eb8284022ull, 0x27847862b81c05e8ull, 0x337a4b5905e54d63ull},
     {0x3c67500d21f7794aull, 0x207005b77d6d7f61ull, 0x0a5a378104cfd6e8ull, 0x0d65e0d5f4c2fbd6ull}},
    {{0xd433e50f6d3549cfull, 0x6f33696ffacd665eull, 0x695bfdacce11fcb4ull, 0x810ee252af7c9860ull},
     {0x65450fe17159bb2cull, 0xf7dfbebe758b357bull, 0x2b057e74d69fea72ull, 0xd485717a92731745ull}},
    {{0xce1f69bbe83f7669ull, 0x09f8ae8272877d6bull, 0x9548ae543244278dull, 0x207755dee3c2c19cull},
     {0x87bd61d96fef1945ull, 0x18813cefb12d28c3ull, 0x9fbcd1d672df64aaull, 0x48dc5ee57154b00dull}},
    {{0xef0f469ef49a3154ull, 0x3e85a5956e2b2e9aull, 0x45aaec1eaa924a9cull, 0xaa12dfc8a09e4719ull},
     {0x26f272274df69f1dull, 0xe0e4c82ca2ff5e73ull, 0xb9d8ce73b7a9dd44ull, 0x6c036e73e48ca901ull}},
    {{0xe1e421e1a47153f0ull, 0xb86c3b79920418c9ull, 0x93bdce87705d7672ull, 0xf25ae793cab79a77ull},
     {0x1f3194a36d869d0cull, 0x9d55c8824986c264ull, 0x49fb5ea3096e945eull, 0x39b8e65313db0a3eull}},
    {{0xe3417bc035d0b34aull, 0x440b386b8327c0a7ull, 0x8fb7262dac0362d1ull, 0x2c41114ce0cdf943ull},
     {0x2ba5cef1ad95a0b1ull, 0xc09b37a867d54362ull, 0x26d6cdd201e486c9ull, 0x20477abf42ff9297ull}},
    {{0x0f121b41bc0a67d2ull, 0x62d4760a444d248aull, 0x0e044f1d659b4737ull, 0x08fde365250bb4a8ull},
     {0xaceec3da848bf287ull, 0xc2a62182d3369d6eull, 0x3582dfdc92449482ull, 0x2f7e2fd2565d6cd7ull}},
    {{0x0a0122b5178a876bull, 0x51ff96ff085104b4ull, 0x050b31ab14f29f76ull, 0x84abb28b5f87d4e6ull},
     {0xd5ed439f8270790aull, 0x2d6cb59d85e3f46bull, 0x75f55c1b6c1e2212ull, 0xe5436f6717655640ull}},
    {{0xc2965ecc9aeb596dull, 0x01ea03e7023c92b4ull, 0x4704b4b62e013961ull, 0x0ca8fd3f905ea367ull},
     {0x92523a42551b2b61ull, 0x1eb7a89c390fcd06ull, 0xe7f1d2be0392a63eull, 0x96dca2644ddb0c33ull}},
    {{0x231c210e15339848ull, 0xe87a28e870778c8dull, 0x9d1de6616956e170ull, 0x4ac3c9382bb09c0bull},
     {0x19be05516998987dull, 0x8b2376c4ae09f4d6ull, 0x1de0b7651a3f933dull, 0x380d94c7e39705f4ull}},
    {{0x3685954b8c31c31dull, 0x68533d005bf21a0cull, 0x0bd7626e75c79ec9ull, 0xca17754742c69d54ull},
     {0xcc6edafff6d2dbb2ull, 0xfd0d8cbd174a9d18ull, 0x875e8793aa4578e8ull, 0xa976a7139cab2ce6ull}},
    {{0xce37ab11b43ea1dbull, 0x0a7ff1a95259d292ull, 0x851b02218f84f186ull, 0xa7222beadefaad13ull},
     {0xa2ac78ec2b0a9144ull, 0x5a024051f2fa59c5ull, 0x91d1eca56147ce38ull, 0xbe94d523bc2ac690ull}},
    {{0x2d8daefd79ec1a0full, 0x3bbcd6fdceb39c97ull, 0xf5575ffc58f61a95ull, 0xdbd986c4adf7b420ull},
     {0x81aa881415f39eb7ull, 0x6ee2fcf5b98d976cull, 0x5465475dcf2f717dull, 0x8e24d3c46860bbd0ull}},
};

// Passes a mask through memory the compiler must treat as volatile, so that it stays a mask.
inline u64 value_barrier(u64 v) {
  volatile u64 x = v;
  return x;
}

// Turns 1 into all ones and 0 into zero. The argument must be exactly 0 or 1, since 2 would give a
// mask with its lowest bit clear.
inline u64 mask_from_bit(u64 bit) { return value_barrier(0 - bit); }

// 1 when all four limbs are zero, computed without a branch.
inline u64 fe_is_zero(const P256Fe a) {
  u64 acc = a[0] | a[1] | a[2] | a[3];
  // For a nonzero acc, either acc or its negation has the top bit set, so the shift yields 1 and
  // the result is 0. Only acc = 0 leaves that bit clear.
  return 1 & ~((acc | (0 - acc)) >> 63);
}

void secure_zero(void* p, u32 len) { crypto_wipe(p, len); }

// Montgomery product a b R^-1 mod m, word by word; one masked final subtraction.
inline void mont_mul(P256Fe out, const P256Fe a, const P256Fe b, const u64 m[4], u64 m0inv) {
  u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  for (int i = 0; i < 4; i++) {
    u64 bi = b[i];
    u128 c = (u128)a[0] * bi + t0;
    t0 = (u64)c;
    c = (u128)a[1] * bi + t1 + (c >> 64);
    t1 = (u64)c;
    c = (u128)a[2] * bi + t2 + (c >> 64);
    t2 = (u64)c;
    c = (u128)a[3] * bi + t3 + (c >> 64);
    t3 = (u64)c;
    c = (u128)t4 + (c >> 64);
    t4 = (u64)c;
    // Carry out of the fifth limb. It is read here because c is reused below, and it joins t4
    // after the shift.
    u64 t5 = (u64)(c >> 64);

    // mm is chosen so that mm * m[0] + t0 is 0 mod 2^64. That is why the next product's low word
    // is dropped and only its carry is kept.
    u64 mm = t0 * m0inv;
    c = (u128)mm * m[0] + t0;
    c = (u128)mm * m[1] + t1 + (c >> 64);
    t0 = (u64)c;
    c = (u128)mm * m[2] + t2 + (c >> 64);
    t1 = (u64)c;
    c = (u128)mm * m[3] + t3 + (c >> 64);
    t2 = (u64)c;
    c = (u128)t4 + (c >> 64);
    t3 = (u64)c;
    t4 = t5 + (u64)(c >> 64);
  }
  // t - m over five limbs; keep t when that borrows.
  u64 s[4];
  // The 128-bit difference wraps when negative, which sets all its upper bits, so bit 64 serves as
  // the borrow for the next limb.
  u128 d = (u128)t0 - m[0];
  s[0] = (u64)d;
  d = (u128)t1 - m[1] - (u64)((d >> 64) & 1);
  s[1] = (u64)d;
  d = (u128)t2 - m[2] - (u64)((d >> 64) & 1);
  s[2] = (u64)d;
  d = (u128)t3 - m[3] - (u64)((d >> 64) & 1);
  s[3] = (u64)d;
  // The fifth limb must take part: with t4 = 1 the value exceeds m even if the lower four limbs
  // borrowed, and the subtraction must then be kept.
  d = (u128)t4 - (u64)((d >> 64) & 1);
  u64 keep_t = mask_from_bit((u64)(d >> 64) & 1);
  out[0] = (t0 & keep_t) | (s[0] & ~keep_t);
  out[1] = (t1 & keep_t) | (s[1] & ~keep_t);
  out[2] = (t2 & keep_t) | (s[2] & ~keep_t);
  out[3] = (t3 & keep_t) | (s[3] & ~keep_t);
}

// Needs a and b below m, so that the sum is below 2m and one subtraction is enough. The sum and
// the difference are both computed every time and a mask picks one, so timing does not show
// whether a reduction was needed.
inline void mod_add(P256Fe out, const P256Fe a, const P256Fe b, const u64 m[4]) {
  u64 t[4], s[4];
  u128 c = 0;
  for (int i = 0; i < 4; i++) {
    c = (u128)a[i] + b[i] + (u64)(c >> 64);
    t[i] = (u64)c;
  }
  u64 carry = (u64)(c >> 64);
  u128 d = 0;
  u64 borrow = 0;
  for (int i = 0; i < 4; i++) {
    d = (u128)t[i] - m[i] - borrow;
    s[i] = (u64)d;
    borrow = (u64)(d >> 64) & 1;
  }
  // keep t when t < m, i.e. the subtraction borrowed past the carry word.
  u64 keep_t = mask_from_bit(borrow & (carry ^ 1));
  for (int i = 0; i < 4; i++) out[i] = (t[i] & keep_t) | (s[i] & ~keep_t);
}

inline void mod_sub(P256Fe out, const P256Fe a, const P256Fe b, const u64 m[4]) {
  u64 t[4];
  u128 d = 0;
  u64 borrow = 0;
  for (int i = 0; i < 4; i++) {
    d = (u128)a[i] - b[i] - borrow;
    t[i] = (u64)d;
    borrow = (u64)(d >> 64) & 1;
  }
  // After a borrow, t holds a - b + 2^256. Adding m and dropping the final carry gives a - b + m.
  // For 3 - 5, t is 2^256 - 2 and the result is m - 2. Without a borrow the same additions run
  // with zero.
  u64 add_m = mask_from_bit(borrow);
  u128 c = 0;
  for (int i = 0; i < 4; i++) {
    c = (u128)t[i] + (m[i] & add_m) + (u64)(c >> 64);
    out[i] = (u64)c;
  }
}

void bytes_to_limbs(u64 out[4], const u8 in[32]) {
  for (int i = 0; i < 4; i++) {
    u64 v = 0;
    // Limb 0 comes from bytes 24 to 31 and limb 3 from bytes 0 to 7, because the input is
    // big-endian while the limbs start at the least significant.
    for (int b = 0; b < 8; b++) v = (v << 8) | in[32 - 8 * (i + 1) + b];
    out[i] = v;
  }
}

void limbs_to_bytes(u8 out[32], const u64 in[4]) {
  for (int i = 0; i < 4; i++)
    for (int b = 0; b < 8; b++) out[31 - 8 * i - b] = (u8)(in[i] >> (8 * b));
}

void fe_copy(P256Fe out, const P256Fe a) { memcpy(out, a, sizeof(P256Fe)); }

// Raises a to the power 2^n. n must be at least 1, as the first squaring runs unconditionally.
void fe_sqr_n(P256Fe out, const P256Fe a, int n) {
  p256_fe_sqr(out, a);
  for (int i = 1; i < n; i++) p256_fe_sqr(out, out);
}

// Writes the affine coordinates of p (Z != 0) into Montgomery field elements.
void point_to_affine(P256Fe x, P256Fe y, const P256Point* p) {
  P256Fe s, t;
  // s becomes Z^-2. Then t = s^2 * Z = Z^-4 * Z = Z^-3, so both powers needed come from a single
  // inversion.
  p256_fe_inv_sqr(s, p->z);
  p256_fe_mul(x, p->x, s);
  p256_fe_sqr(t, s);
  p256_fe_mul(t, t, p->z);
  p256_fe_mul(y, p->y, t);
  secure_zero(s, sizeof(s));
  secure_zero(t, sizeof(t));
}

void point_select(P256Point* out, const P256Point* a, const P256Point* b, u64 flag) {
  p256_fe_select(out->x, a->x, b->x, flag);
  p256_fe_select(out->y, a->y, b->y, flag);
  p256_fe_select(out->z, a->z, b->z, flag);
}

}  // namespace

const u8 kP256Order[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84,
                           0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// ---- Field ----

void p256_fe_add(P256Fe out, const P256Fe a, const P256Fe b) { mod_add(out, a, b, kP); }
void p256_fe_sub(P256Fe out, const P256Fe a, const P256Fe b) { mod_sub(out, a, b, kP); }
// The low limb of p is 2^64 - 1, which is -1 mod 2^64, so -p^-1 is 1 there and is passed as m0inv.
void p256_fe_mul(P256Fe out, const P256Fe a, const P256Fe b) { mont_mul(out, a, b, kP, 1); }
void p256_fe_sqr(P256Fe out, const P256Fe a) { mont_mul(out, a, a, kP, 1); }
// kRRp is below p, so for any 256-bit a the product stays under R p and the output is fully
// reduced.
void p256_fe_to_mont(P256Fe out, const P256Fe a) { mont_mul(out, a, kRRp, kP, 1); }
void p256_fe_from_mont(P256Fe out, const P256Fe a) {
  static const P256Fe one = {1, 0, 0, 0};
  // Multiplying by plain 1 leaves only the factor R^-1, which removes the R from a R.
  mont_mul(out, a, one, kP, 1);
}
void p256_fe_from_bytes(P256Fe out, const u8 in[32]) {
  bytes_to_limbs(out, in);
  p256_fe_to_mont(out, out);
}
void p256_fe_to_bytes(u8 out[32], const P256Fe a) {
  P256Fe t;
  p256_fe_from_mont(t, a);
  limbs_to_bytes(out, t);
  secure_zero(t, sizeof(t));
}
// Only the lowest bit of flag counts. Limbs are handled one at a time, so out may be a or b, as
// point_select relies on.
void p256_fe_select(P256Fe out, const P256Fe a, const P256Fe b, u64 flag) {
  u64 mask = mask_from_bit(flag & 1);
  for (int i = 0; i < 4; i++) out[i] = (a[i] & ~mask) | (b[i] & mask);
}

// Computes z^(p - 3), which equals z^-2 because z^(p - 1) = 1 for nonzero z. Each xk holds z^(2^k
// - 1), an exponent of k one bits: x6, for example, is x3 shifted by 3 squarings times x3. The
// sequence of operations is fixed and does not depend on z.
void p256_fe_inv_sqr(P256Fe out, const P256Fe z) {
  P256Fe x2, x3, x6, x12, x15, x30, x32, r;
  p256_fe_sqr(x2, z);
  p256_fe_mul(x2, x2, z);
  p256_fe_sqr(x3, x2);
  p256_fe_mul(x3, x3, z);
  fe_sqr_n(x6, x3, 3);
  p256_fe_mul(x6, x6, x3);
  fe_sqr_n(x12, x6, 6);
  p256_fe_mul(x12, x12, x6);
  fe_sqr_n(x15, x12, 3);
  p256_fe_mul(x15, x15, x3);
  fe_sqr_n(x30, x15, 15);
  p256_fe_mul(x30, x30, x15);
  fe_sqr_n(x32, x30, 2);
  p256_fe_mul(x32, x32, x2);
  // From here the exponent p - 3 is assembled from the top, where n squarings shift it left by n
  // bits. The first step gives ffffffff 00000001, the next appends three zero words and ffffffff,
  // then comes another ffffffff. Thirty ones and two zeros form the last word, fffffffc.
  fe_sqr_n(r, x32, 32);
  p256_fe_mul(r, r, z);
  fe_sqr_n(r, r, 128);
  p256_fe_mul(r, r, x32);
  fe_sqr_n(r, r, 32);
  p256_fe_mul(r, r, x32);
  fe_sqr_n(r, r, 30);
  p256_fe_mul(r, r, x30);
  fe_sqr_n(out, r, 2);
  P256Fe* temps[] = {&x2, &x3, &x6, &x12, &x15, &x30, &x32, &r};
  for (u32 i = 0; i < array_count(temps); i++) secure_zero(*temps[i], sizeof(P256Fe));
}

// ---- Scalars ----

void p256_scalar_mul(P256Fe out, const P256Fe a, const P256Fe b) { mont_mul(out, a, b, kN, kN0); }
void p256_scalar_sqr(P256Fe out, const P256Fe a) { mont_mul(out, a, a, kN, kN0); }
void p256_scalar_add(P256Fe out, const P256Fe a, const P256Fe b) { mod_add(out, a, b, kN); }
void p256_scalar_to_mont(P256Fe out, const P256Fe a) { mont_mul(out, a, kRRn, kN, kN0); }
void p256_scalar_from_mont(P256Fe out, const P256Fe a) {
  static const P256Fe one = {1, 0, 0, 0};
  mont_mul(out, a, one, kN, kN0);
}
void p256_scalar_from_bytes(P256Fe out, const u8 in[32]) {
  bytes_to_limbs(out, in);
  p256_scalar_to_mont(out, out);
}
void p256_scalar_to_bytes(u8 out[32], const P256Fe a) {
  P256Fe t;
  p256_scalar_from_mont(t, a);
  limbs_to_bytes(out, t);
  secure_zero(t, sizeof(t));
}
// By Fermat's theorem a^(n - 2) is a^-1 mod n. Input and output are both in Montgomery form, and a
// = 0 gives 0. base is a private copy, so out may be the same array as a.
void p256_scalar_inv(P256Fe out, const P256Fe a) {
  P256Fe acc, base;
  fe_copy(base, a);
  static const P256Fe one = {1, 0, 0, 0};
  // Converting 1 gives R mod n, the Montgomery form of one and the right start for the product.
  p256_scalar_to_mont(acc, one);
  for (int i = 0; i < 256; i++) {
    p256_scalar_sqr(acc, acc);
    if ((kNMinus2[i / 8] >> (7 - i % 8)) & 1) p256_scalar_mul(acc, acc, base);  // public exponent
  }
  fe_copy(out, acc);
  secure_zero(acc, sizeof(acc));
  secure_zero(base, sizeof(base));
}
void p256_scalar_to_le(u8 out[32], const u8 in[32]) {
  u8 t[32];
  // The reversal goes through t so that out and in may be the same buffer.
  for (int i = 0; i < 32; i++) t[i] = in[31 - i];
  memcpy(out, t, 32);
  secure_zero(t, 32);
}

// Walks both big-endian numbers from the top byte and lets the first difference decide, yet reads
// all 32 bytes regardless. Equal inputs give 0.
int p256_bytes_less_than(const u8 a[32], const u8 b[32]) {
  u32 lt = 0, gt = 0;
  for (int i = 0; i < 32; i++) {
    u32 x = a[i], y = b[i];
    // Both values are at most 255, so the unsigned difference wraps and sets bit 31 exactly when x
    // < y.
    u32 ltb = (x - y) >> 31;
    u32 gtb = (y - x) >> 31;
    u32 undecided = 1 ^ (lt | gt);
    lt |= ltb & undecided;
    gt |= gtb & undecided;
  }
  return (int)lt;
}

// n is above 2^255, so a 256-bit value is below 2n and one subtraction brings it under n. A borrow
// means x was already below n and is kept.
void p256_reduce_mod_n(u8 x[32]) {
  u64 v[4], s[4];
  bytes_to_limbs(v, x);
  u64 borrow = 0;
  for (int i = 0; i < 4; i++) {
    u128 d = (u128)v[i] - kN[i] - borrow;
    s[i] = (u64)d;
    borrow = (u64)(d >> 64) & 1;
  }
  u64 keep = mask_from_bit(borrow);
  for (int i = 0; i < 4; i++) v[i] = (v[i] & keep) | (s[i] & ~keep);
  limbs_to_bytes(x, v);
  secure_zero(v, sizeof(v));
  secure_zero(s, sizeof(s));
}

// ---- Points ----

int p256_point_decode(const u8 public_key[65], P256Point* out) {
  if (public_key[0] != 0x04) return 0;
  // Coordinates of p or more are refused rather than reduced, so a point has just one accepted
  // encoding.
  if (!p256_bytes_less_than(public_key + 1, kPBytes) || !p256_bytes_less_than(public_key + 33, kPBytes)) return 0;
  P256Fe x, y, b, lhs, rhs, t;
  p256_fe_from_bytes(x, public_key + 1);
  p256_fe_from_bytes(y, public_key + 33);
  p256_fe_from_bytes(b, kBBytes);
  // Checks y^2 = x^3 - 3x + b, with t holding 3x. The curve has prime order, so a finite point
  // that passes has order n and needs no separate subgroup check.
  p256_fe_sqr(lhs, y);
  p256_fe_sqr(rhs, x);
  p256_fe_mul(rhs, rhs, x);
  p256_fe_add(t, x, x);
  p256_fe_add(t, t, x);
  p256_fe_sub(rhs, rhs, t);
  p256_fe_add(rhs, rhs, b);
  // Comparing raw limbs works because field results are fully reduced, giving each value one
  // representation. out is filled only after this check.
  if (memcmp(lhs, rhs, sizeof(P256Fe)) != 0) return 0;  // public data
  fe_copy(out->x, x);
  fe_copy(out->y, y);
  fe_copy(out->z, kOneP);
  return 1;
}

// Doubling formulas for a curve with a = -3, where 3X^2 - 3Z^4 factors into 3(X - Z^2)(X + Z^2),
// the alpha below. Infinity needs no special case: Z3 works out to 2YZ, which is 0 when Z is 0.
// Results are copied at the end, so out may be a.
void p256_point_double(P256Point* out, const P256Point* a) {
  P256Fe delta, gamma, beta, alpha, t0, t1, x3, y3, z3;
  p256_fe_sqr(delta, a->z);
  p256_fe_sqr(gamma, a->y);
  p256_fe_mul(beta, a->x, gamma);
  p256_fe_sub(t0, a->x, delta);
  p256_fe_add(t1, a->x, delta);
  p256_fe_mul(t0, t0, t1);
  p256_fe_add(alpha, t0, t0);
  p256_fe_add(alpha, alpha, t0);
  // X3 = alpha^2 - 8 beta
  p256_fe_sqr(x3, alpha);
  // t0 stops at 4 beta because Y3 needs that value later, and t1 takes the 8 beta.
  p256_fe_add(t0, beta, beta);  // 2 beta
  p256_fe_add(t0, t0, t0);      // 4 beta
  p256_fe_add(t1, t0, t0);      // 8 beta
  p256_fe_sub(x3, x3, t1);
  // Z3 = (Y + Z)^2 - gamma - delta
  p256_fe_add(z3, a->y, a->z);
  p256_fe_sqr(z3, z3);
  p256_fe_sub(z3, z3, gamma);
  p256_fe_sub(z3, z3, delta);
  // Y3 = alpha (4 beta - X3) - 8 gamma^2
  p256_fe_sub(t0, t0, x3);
  p256_fe_mul(y3, alpha, t0);
  p256_fe_sqr(t1, gamma);
  p256_fe_add(t1, t1, t1);
  p256_fe_add(t1, t1, t1);
  p256_fe_add(t1, t1, t1);
  p256_fe_sub(y3, y3, t1);
  fe_copy(out->x, x3);
  fe_copy(out->y, y3);
  fe_copy(out->z, z3);
}

// Adds two Jacobian points. A nonzero mixed promises that b has Z = 1 or is infinity, which saves
// the multiplications by powers of Z2. With any other Z in b the mixed result would be wrong.
// Opposite points need no extra care: h is 0, so Z3 is 0 and the sum is infinity. out may be a or
// b.
void p256_point_add(P256Point* out, const P256Point* a, int mixed, const P256Point* b) {
  P256Fe z1z1, z2z2, u1, u2, s1, s2, h, r, t, i, j, v, x3, y3, z3;
  p256_fe_sqr(z1z1, a->z);
  if (mixed) {
    fe_copy(u1, a->x);
    fe_copy(s1, a->y);
    // t is 2 Z1 Z2 on both paths. Here Z2 is 1, and the general path gets it as (Z1 + Z2)^2 - Z1^2
    // - Z2^2.
    p256_fe_add(t, a->z, a->z);
  } else {
    p256_fe_sqr(z2z2, b->z);
    p256_fe_mul(u1, a->x, z2z2);
    p256_fe_mul(s1, a->y, b->z);
    p256_fe_mul(s1, s1, z2z2);
    p256_fe_add(t, a->z, b->z);
    p256_fe_sqr(t, t);
    p256_fe_sub(t, t, z1z1);
    p256_fe_sub(t, t, z2z2);
  }
  p256_fe_mul(u2, b->x, z1z1);
  p256_fe_mul(s2, b->y, a->z);
  p256_fe_mul(s2, s2, z1z1);
  p256_fe_sub(h, u2, u1);
  p256_fe_sub(r, s2, s1);
  p256_fe_add(r, r, r);

  // The infinity flags are part of the condition below because an all-zero operand can also make h
  // and r zero. Doubling a would then return infinity instead of b.
  u64 z1_zero = fe_is_zero(a->z);
  u64 z2_zero = fe_is_zero(b->z);
  if (fe_is_zero(h) & fe_is_zero(r) & (z1_zero ^ 1) & (z2_zero ^ 1)) {
    // Two equal finite points: the formulas degenerate, so double instead.
    p256_point_double(out, a);
    return;
  }
  p256_fe_add(i, h, h);
  p256_fe_sqr(i, i);
  p256_fe_mul(j, h, i);
  p256_fe_mul(v, u1, i);
  p256_fe_sqr(x3, r);
  p256_fe_sub(x3, x3, j);
  p256_fe_sub(x3, x3, v);
  p256_fe_sub(x3, x3, v);
  p256_fe_sub(y3, v, x3);
  p256_fe_mul(y3, y3, r);
  p256_fe_mul(s1, s1, j);
  p256_fe_add(s1, s1, s1);
  p256_fe_sub(y3, y3, s1);
  p256_fe_mul(z3, h, t);

  P256Point res, second;
  fe_copy(res.x, x3);
  fe_copy(res.y, y3);
  fe_copy(res.z, z3);
  fe_copy(second.x, b->x);
  fe_copy(second.y, b->y);
  // Keeps Z = 0 when b is infinity and otherwise supplies the 1 that the mixed path assumed.
  if (mixed) p256_fe_select(second.z, b->z, kOneP, z2_zero ^ 1);
  else fe_copy(second.z, b->z);
  // The formulas give no valid sum when an operand is infinity, so that case is corrected by
  // selection: b replaces the result if a is infinity, then a replaces it if b is. If both are, a
  // is returned, which is infinity as needed.
  point_select(&res, &res, &second, z1_zero);
  point_select(&res, &res, a, z2_zero);
  *out = res;
}

int p256_point_to_affine_bytes(const P256Point* p, u8 x_out[32], u8 y_out[32]) {
  // Infinity has no affine coordinates, so this returns before writing. Either output pointer may
  // be null when that coordinate is not wanted.
  if (fe_is_zero(p->z)) return 0;
  P256Fe x, y;
  point_to_affine(x, y, p);
  if (x_out) p256_fe_to_bytes(x_out, x);
  if (y_out) p256_fe_to_bytes(y_out, y);
  secure_zero(x, sizeof(x));
  secure_zero(y, sizeof(y));
  return 1;
}

// Reads all 15 entries and ORs in the one whose mask is set, so memory access does not depend on
// index. index must be 0 to 15. Index 0 matches no entry and leaves x, y and z zero, which is
// infinity.
void p256_comb_lookup(P256Point* out, u32 table, u32 index) {
  const P256Affine* t = table == 0 ? kComb1 : kComb2;
  P256Fe x = {0, 0, 0, 0}, y = {0, 0, 0, 0};
  for (u32 e = 0; e < 15; e++) {
    u64 eq = (u64)((e + 1) ^ index);
    // Only eq = 0 wraps to all ones on the decrement, so only the matching entry has bit 63 set.
    u64 match = mask_from_bit(1 & ((eq - 1) >> 63));  // eq is below 16
    for (int k = 0; k < 4; k++) {
      x[k] |= t[e].x[k] & match;
      y[k] |= t[e].y[k] & match;
    }
  }
  static const P256Fe zero = {0, 0, 0, 0};
  u64 nonzero = 1 & ~(((u64)index - 1) >> 63);
  fe_copy(out->x, x);
  fe_copy(out->y, y);
  p256_fe_select(out->z, zero, kOneP, nonzero);
}

// Same full scan as the comb lookup, but over 16 Jacobian entries with their own Z, and with entry
// 0 stored in the table instead of implied.
void p256_window_lookup(P256Point* out, const P256Point table[16], u32 index) {
  P256Point r;
  memset(&r, 0, sizeof(r));
  for (u32 e = 0; e < 16; e++) {
    u64 eq = (u64)(e ^ index);
    u64 match = mask_from_bit(1 & ((eq - 1) >> 63));
    for (int k = 0; k < 4; k++) {
      r.x[k] |= table[e].x[k] & match;
      r.y[k] |= table[e].y[k] & match;
      r.z[k] |= table[e].z[k] & match;
    }
  }
  *out = r;
  secure_zero(&r, sizeof(r));
}

static inline u32 scalar_bit(const u8 k[32], u32 i) { return (k[i >> 3] >> (i & 7)) & 1; }

// Splits the 256 scalar bits into eight rows of 32 and handles one column per step, so 31
// doublings suffice. Both tables are looked up and added in each step, even for index 0. For k =
// 2^33 + 1, step i = 1 adds 2^32 G from the second table, the next doubling makes it 2^33 G, and
// step 0 adds G.
void p256_mul_base(P256Point* out, const u8 scalar_le[32]) {
  P256Point acc, q;
  for (i32 i = 31; i >= 0; i--) {
    if (i != 31) p256_point_double(&acc, &acc);
    u32 d1 = scalar_bit(scalar_le, i + 32) | (scalar_bit(scalar_le, i + 96) << 1) |
             (scalar_bit(scalar_le, i + 160) << 2) | (scalar_bit(scalar_le, i + 224) << 3);
    p256_comb_lookup(&q, 1, d1);
    // acc has no value before this point, so the first lookup is assigned. The test depends on the
    // loop counter alone, not on the scalar.
    if (i == 31) acc = q;
    else p256_point_add(&acc, &acc, 1, &q);
    u32 d0 = scalar_bit(scalar_le, i) | (scalar_bit(scalar_le, i + 64) << 1) |
             (scalar_bit(scalar_le, i + 128) << 2) | (scalar_bit(scalar_le, i + 192) << 3);
    p256_comb_lookup(&q, 0, d0);
    p256_point_add(&acc, &acc, 1, &q);
  }
  *out = acc;
  secure_zero(&acc, sizeof(acc));
  secure_zero(&q, sizeof(q));
}

// Variable-base multiplication with fixed 4-bit windows (constant time).
void p256_mul_point(P256Point* out, const u8 scalar_le[32], const P256Point* p) {
  P256Point table[16], acc, q;
  // Entry 0 is infinity, so a zero nibble goes through the same addition as any other. Entry i
  // holds i P.
  memset(&table[0], 0, sizeof(P256Point));
  table[1] = *p;
  p256_point_double(&table[2], p);
  for (int i = 3; i < 16; i++) p256_point_add(&table[i], &table[i - 1], 1, p);
  memset(&acc, 0, sizeof(acc));
  for (i32 w = 63; w >= 0; w--) {
    for (int d = 0; d < 4; d++) p256_point_double(&acc, &acc);
    // An even w takes the low half of its byte and an odd w the high half. For a scalar of 0x2a, w
    // = 1 adds 2P, four doublings make 32P, and w = 0 adds 10P, giving 42P.
    u32 nibble = (scalar_le[w / 2] >> (4 * (w % 2))) & 15;
    p256_window_lookup(&q, table, nibble);
    // Table entries have arbitrary Z values after the additions that built them, so the general
    // path is required.
    p256_point_add(&acc, &acc, 0, &q);
  }
  *out = acc;
  secure_zero(table, sizeof(table));
  secure_zero(&q, sizeof(q));
  secure_zero(&acc, sizeof(acc));
}

// Rewrites the scalar as a sum of digits[i] * 2^i in which each nonzero digit is odd and between
// -15 and 15. Removing a digit leaves v divisible by 32, so at least four zeros follow it. For 31
// the digits are -1 at position 0 and 1 at position 5. Runtime depends on the scalar.
void p256_wnaf_recode(i8 digits[257], const u8 scalar_le[32]) {
  // The fifth limb catches the carry when a negative digit is removed from a value near 2^256. The
  // same carry is why there are 257 digits.
  u64 v[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 32; i++) v[i / 8] |= (u64)scalar_le[i] << (8 * (i % 8));
  for (int pos = 0; pos < 257; pos++) {
    i32 d = 0;
    if (v[0] & 1) {
      d = (i32)(v[0] & 31);
      if (d >= 16) d -= 32;
      // v -= d
      if (d > 0) {
        u64 borrow = (u64)d;
        for (int k = 0; k < 5 && borrow; k++) {
          u64 old = v[k];
          v[k] = old - borrow;
          borrow = old < borrow ? 1 : 0;
        }
      } else {
        u64 carry = (u64)(-d);
        for (int k = 0; k < 5 && carry; k++) {
          u64 old = v[k];
          v[k] = old + carry;
          carry = v[k] < old ? 1 : 0;
        }
      }
    }
    digits[pos] = (i8)d;
    for (int k = 0; k < 4; k++) v[k] = (v[k] >> 1) | (v[k + 1] << 63);
    v[4] >>= 1;
  }
}

// Shares one run of doublings between both products. The digits of u2 start at position 256, and
// the comb for u1 joins for the last 32 positions, since its columns need only that many. q may
// have any nonzero Z, because the odd multiples are built with general additions.
void p256_mul_base_and_point(P256Point* out, const u8 u1_le[32], const P256Point* q, const u8 u2_le[32]) {
  P256Point odd[8], q2, acc, t;
  odd[0] = *q;
  p256_point_double(&q2, q);
  // odd[i] is (2i + 1) Q, built by repeatedly adding 2Q. Negative digits reuse these entries, so
  // eight points cover all the digits.
  for (int i = 1; i < 8; i++) p256_point_add(&odd[i], &odd[i - 1], 0, &q2);
  i8 digits[257];
  p256_wnaf_recode(digits, u2_le);
  // While empty is set, acc is still infinity: doublings are skipped and the first point is copied
  // instead of added. If both scalars are zero, the all-zero acc is returned.
  int empty = 1;
  memset(&acc, 0, sizeof(acc));
  for (i32 i = 256; i >= 0; i--) {
    if (!empty) p256_point_double(&acc, &acc);
    if (i <= 31) {
      u32 d1 = scalar_bit(u1_le, i + 32) | (scalar_bit(u1_le, i + 96) << 1) |
               (scalar_bit(u1_le, i + 160) << 2) | (scalar_bit(u1_le, i + 224) << 3);
      u32 d0 = scalar_bit(u1_le, i) | (scalar_bit(u1_le, i + 64) << 1) | (scalar_bit(u1_le, i + 128) << 2) |
               (scalar_bit(u1_le, i + 192) << 3);
      const u32 ds[2] = {d1, d0};
      const P256Affine* tables[2] = {kComb2, kComb1};
      for (int k = 0; k < 2; k++) {
        if (ds[k] == 0) continue;
        fe_copy(t.x, tables[k][ds[k] - 1].x);
        fe_copy(t.y, tables[k][ds[k] - 1].y);
        fe_copy(t.z, kOneP);
        if (empty) acc = t;
        else p256_point_add(&acc, &acc, 1, &t);
        empty = 0;
      }
    }
    i32 c = digits[i];
    if (c != 0) {
      // Digit -5 gives index (5 - 1) / 2 = 2, which is 5Q. The entry is copied because the
      // negation below changes y in place.
      t = odd[((c < 0 ? -c : c) - 1) / 2];
      if (c < 0) {
        static const P256Fe zero = {0, 0, 0, 0};
        p256_fe_sub(t.y, zero, t.y);
      }
      if (empty) acc = t;
      else p256_point_add(&acc, &acc, 0, &t);
      empty = 0;
    }
  }
  *out = acc;
}

// ---- Key operations ----

static int p256_private_key_ok(const u8 private_key[32]) {
  u32 acc = 0;
  for (int i = 0; i < 32; i++) acc |= private_key[i];
  // acc is at most 255, so acc - 1 has bits above the low eight only when acc was 0 and wrapped.
  u32 nonzero = 1 & ~((acc - 1) >> 8);
  // Both conditions are evaluated and joined with &, so the time taken does not tell which of them
  // failed.
  return (int)(nonzero & (u32)p256_bytes_less_than(private_key, kP256Order));
}

int p256_public_key(const u8 private_key[32], u8 public_key[65]) {
  if (!p256_private_key_ok(private_key)) return 0;
  u8 k_le[32];
  p256_scalar_to_le(k_le, private_key);
  P256Point r;
  p256_mul_base(&r, k_le);
  secure_zero(k_le, sizeof(k_le));
  u8 x[32], y[32];
  int ok = p256_point_to_affine_bytes(&r, x, y);
  secure_zero(&r, sizeof(r));
  if (!ok) return 0;
  // Output starts only once the conversion has succeeded, so a rejected key leaves public_key
  // untouched.
  public_key[0] = 0x04;
  memcpy(public_key + 1, x, 32);
  memcpy(public_key + 33, y, 32);
  return 1;
}

// Draws candidates until one lies in [1, n - 1] instead of reducing modulo n, which would favour
// small values. With uniform input about one candidate in 2^32 is rejected, so a second attempt is
// rare.
int p256_keygen(CryptoRng* rng, u8 private_key[32], u8 public_key[65]) {
  for (u32 attempt = 0; attempt < P256_KEYGEN_CANDIDATES; attempt++) {
    crypto_rng_fill(rng, private_key, 32);
    if (p256_private_key_ok(private_key)) return p256_public_key(private_key, public_key);
  }
  secure_zero(private_key, 32);
  return 0;
}

int p256_public_key_check(const u8 public_key[65]) {
  P256Point p;
  return p256_point_decode(public_key, &p);
}

int p256_ecdh(const u8 private_key[32], const u8 peer_public_key[65], u8 shared_out[32]) {
  if (!p256_private_key_ok(private_key)) return 0;
  P256Point peer, r;
  // The peer point is checked against the curve before the private scalar touches it, and decoding
  // gives it the Z = 1 that p256_mul_point requires.
  if (!p256_point_decode(peer_public_key, &peer)) return 0;
  u8 k_le[32];
  p256_scalar_to_le(k_le, private_key);
  p256_mul_point(&r, k_le, &peer);
  secure_zero(k_le, sizeof(k_le));
  u8 x[32];
  int ok = p256_point_to_affine_bytes(&r, x, nullptr);
  secure_zero(&r, sizeof(r));
  // shared_out receives the bare X coordinate, with no hashing applied, and stays unwritten if the
  // product is infinity.
  if (ok) memcpy(shared_out, x, 32);
  secure_zero(x, sizeof(x));
  return ok;
}
