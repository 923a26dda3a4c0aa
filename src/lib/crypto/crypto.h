// The crypto library: include this for every primitive.
#pragma once

#include "lib/crypto/crypto_random.h"
#include "lib/crypto/crypto_chacha.h"
#include "lib/crypto/crypto_sha256.h"
#include "lib/crypto/crypto_sha1.h"
#include "lib/crypto/crypto_aes.h"
#include "lib/crypto/crypto_x25519.h"
#include "lib/crypto/crypto_p256.h"
#include "lib/crypto/crypto_ecdsa.h"
#include "lib/crypto/crypto_sha3.h"
#include "lib/crypto/crypto_mlkem.h"
#include "lib/crypto/crypto_rsa.h"
