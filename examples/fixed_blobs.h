/*
 * Fixed inputs that c_example.c and fixed_blobs_example.cpp both read, so
 * that the C interface and the C++ API can be seen to give the same bytes:
 * the storage key and three of the blobs of
 * core/unit/vectors/stored_formats.json, which were sealed once from the
 * stored formats' definition. A real storage key comes from the platform's
 * keystore, never from the source.
 */
#ifndef KESTROM_EXAMPLE_FIXED_BLOBS_H
#define KESTROM_EXAMPLE_FIXED_BLOBS_H

/* The storage key, in hex. */
#define EXAMPLE_STORAGE_KEY "404346494c4f5255585b5e6164676a6d707376797c7f8285888b8e9194979a9d"

/* A 64-byte plaintext sealed at rest under this label. */
#define EXAMPLE_ENVELOPE_LABEL "leak-test/v1"
#define EXAMPLE_ENVELOPE                                                                       \
  "a0a1a2a3a4a5a6a7a8a9aaabacadaeafda48fc734a75e9449612cb4faaf9f3bd43c7461b759a6fb0616efe6268" \
  "89ef4df5c865afeb49758ff83a3dec6d8cccf9d3ba3142b612c6694b93b9c126f42dd6d546f4b132d229529d5a" \
  "1e186d4a85d6"

/* The identity blob of the seed of RFC 8032, section 7.1, TEST 1. */
#define EXAMPLE_IDENTITY_BLOB                                                                  \
  "c0c7ced5dce3eaf1f8ff060d141b2229a5d2ff7e84f8f61ef958957fdd2d674708a48bb486393d6df1cc1f8e00" \
  "bc3e81571bb51264e07cd7c53847c9967a008f"

/* A contact book of six contacts, alice with a root among them. */
#define EXAMPLE_BOOK_BLOB                                                                      \
  "e0e3e6e9eceff2f5f8fbfe0104070a0d355bebc0b7a51ed5b189c64943cc6ba716e2442f9c2276bd6afbb14f03" \
  "0984521de1b41eb411a298d5eeaf789ad82c70e4f761108b4a198a946879082a68a58291b4ca1b80a9bdcd7049" \
  "ba0e95c1f0ec760cc0bb753a60fdb68920b0ae1ff7b7569bfee3d03a24d9fef96e40ecb4cfc2abc0a9b0ca0c35" \
  "6d3a4be9757231707453afcda928594c136c23e61ff837e77d3978864d2015e5405a50ca147a6cd2b0d479a01c" \
  "653ababdf2a23131a64a8f410964a8e4e392c2a4ab8de0aee9ecccbadfa5936c3630e8515beb4bb8d10cf7312e" \
  "5ff0ab6065866cc2540663cc2115ee39c0fbc86bccf5ccdad4e8cd94b9ce254b42186e5cfbee343d52b87849df" \
  "c9c81b06abb088511b6de9f18cf60cd8de836f99b9439b4b22b15c1bc1b21629b704334348b27c6ca04f512370" \
  "ef869e80853e249d531d9373c995c783344c0cfb4320f10fabecbbeecdb5f36655c7a8b930c9b4dcf0a9c44bf4" \
  "77099f1dc73ac4ac03259aa8357bc29b04ba324c33c757a595cd4d22b2c24159bf928060148ffbb3a7d216efe6" \
  "1b846b4dd6edf7cf7a823f3fef209440db8930fd8825c3d722f4fd4780ad7d850be0665b714eb84be4381f3551" \
  "5b399435347150ef6a4630c6d564115de89beeab51fedfae8c272e3b427986a45f7785a9c56c7617b8232e7dad" \
  "bb9afb482470d2c434af5b14a7b721c82480f8a5e510c2570b81aa1a6607c3173656856c9a8b65e25ad0d912f1" \
  "a84ed76927ad2c4e8a539b6aaf8bc90fb6d8c3386408c4130335142fcf517ee4bcf2042628a346f14850249793" \
  "8e139442d4aa8bcce21ff827dd48e2ab993dcb8321468e0bb1f385453ace18b8a6f46f08e0e708ab8411ec87cb" \
  "7a94814ce1d48c163f7f9c625ab6c15ebdfcce0e60ab033387a4eee1bd4adfe6"

/* What the identity signs. */
#define EXAMPLE_MESSAGE "prekey 1"

#endif /* KESTROM_EXAMPLE_FIXED_BLOBS_H */
