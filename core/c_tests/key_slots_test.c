/* Key slots and the storage key through the C interface: the known-answer
 * key files read back, write back and open; a new set round trips; the
 * buffer rules of the two functions that write; refusals given as results;
 * the unlocks that open nothing; the recovery code's text; and every
 * argument refusal. A passphrase slot that a case makes costs the minimum
 * (t = 2, 19456 KiB, one lane); the slots that a case only unlocks are the
 * known-answer files' cheap ones wherever the case allows. */
#include <stdint.h>
#include <string.h>

#include "suites.h"

/* A slot of a known-answer file and what opens it: the passphrase, the
 * recovery code's text, or the device key in hex. */
typedef struct known_slot {
  /* kind chooses which unlock call the secret goes to and how the secret is read. */
  kestrom_slot_kind kind;
  /* NUL-terminated text: a passphrase's UTF-8 bytes, a recovery code as printed, or 64 hex digits
     that decode to the 32-byte device key. */
  const char* secret;
  /* For recovery code and device key slots this is {0, 0, 0}, which is what kestrom_key_slots_slot
     is expected to report for them. */
  kestrom_passphrase_cost cost; /* passphrase slots only */
} known_slot;

/* One known-answer case: the storage key and the file as hex text, plus slot_count slots in file
   order. Unused entries of slots stay zero-initialised. */
typedef struct known_file {
  const char* name;
  const char* storage_key;
  const char* file;
  /* Must equal the count the file declares, which is checked through kestrom_key_slots_count. */
  size_t slot_count;
  /* Sized KESTROM_MAX_SLOTS, the most one file holds. */
  known_slot slots[KESTROM_MAX_SLOTS];
} known_file;

/* Builds a known_slot initialiser from the kind, the secret, and the cost as {t, m, p}. */
#define PASSPHRASE(text, t, m, p)    \
  {                                  \
    KESTROM_SLOT_PASSPHRASE, text, { \
      t, m, p                        \
    }                                \
  }
/* Recovery code and device key slots carry no cost, so their cost is written as {0, 0, 0}. */
#define RECOVERY_CODE(text)             \
  {                                     \
    KESTROM_SLOT_RECOVERY_CODE, text, { \
      0, 0, 0                           \
    }                                   \
  }
/* The device key is given as 64 hex digits and decoded only when the slot is unlocked. */
#define DEVICE_KEY(hex)             \
  {                                 \
    KESTROM_SLOT_DEVICE_KEY, hex, { \
      0, 0, 0                       \
    }                               \
  }

/* The known-answer key files of core/unit/vectors/key_slots.json, in its
 * order, which its definition made without the library. */
static const known_file kKnownFiles[] = {
    {"one passphrase slot at the minimum cost, a non-ASCII passphrase",
     "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f",
     "01934df2b9b0d93ba31880ceba5b2d8c443ef932dc9632a40531857f840da89f010101101316191c1f2225282b2e"
     "3134373a3d0000000200004c000184f5e7690e65e92b48c5b366049ce7f5437e03d6b4331b7b1ff484f62eb205d5"
     "ec3b2ac1382e7c34847256f35f400543",
     1,
     {PASSPHRASE("correct horse \xe2\x98\x83 battery", 2, 19456, 1)}},
    {"one passphrase slot below the minimum cost (t=1, 64 KiB)",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f",
     "017dd4157891fe6f8335fa21c9726a32a87160538ff2f5f828b0e1a96a01180f60010120252a2f34393e43484d52"
     "575c61666b0000000100000040016185fd2e408983ac509d9b3b65a43e7c4e65359090493b36113716da064c99c0"
     "8adea750557c6549330c6c5a065dccb3",
     1,
     {PASSPHRASE("kestrom test passphrase", 1, 64, 1)}},
    {"one passphrase slot of two lanes (t=2, 256 KiB)",
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "015474d4e3c0d18b146a46d73601966e54f9ae4f6f0acee3e1920418a3ce704832010130373e454c535a61686f76"
     "7d848b929900000002000001000243257d9c878f0fd1a61facd4bcea6996490a9c83e5260bd327e4ffd2a78a6a15"
     "a7d597fae3075714e0f294cfb8452915",
     1,
     {PASSPHRASE("two lanes", 2, 256, 2)}},
    {"one passphrase slot of four lanes (t=1, 128 KiB)",
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf",
     "0186e765e17d8af1832bbbff9dd16647c27ea445f9dd65d7573896f22f6940f75201015059626b747d868f98a1aa"
     "b3bcc5ced7000000010000008004bdbed1014904bc364d48b974969c036ddd495eea8635c52a793af02ba935eaf1"
     "625d4f6387039a5358da7b96df08c456",
     1,
     {PASSPHRASE("four lanes", 1, 128, 4)}},
    {"one recovery code slot",
     "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf",
     "013923d69423a22db9a5a51eb8519a5d483533ceac2c8da8ec1ee39d8df81ff80b0102707d8a97a4b1becbd8e5f2"
     "ff0c192633703d182a3ba0eac0ddd867e809662c9a3d9a3aeb4148da00cca41225112f833a13663c0125eddd7a5a"
     "c5f202b6d9b8d3",
     1,
     {RECOVERY_CODE("0461-E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M682")}},
    {"one device key slot",
     "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "016f94074b6d75e2678102da123a4b79d20d1024a1e69afc5b5fa4f179941b8b55010390a3b6c9dcef0215283b4e"
     "6174879aad3d61e617cb88d5870599d179c128b8f5251a71da3bf23150a8004e1bdd963a2235b0deccf263ae13fe"
     "1ab4e54f7252ee",
     1,
     {DEVICE_KEY("02132435465768798a9bacbdcedff00112233445566778899aabbccddeef0011")}},
    {"three slots: a device key, a recovery code, a passphrase",
     "000306090c0f1215181b1e2124272a2d303336393c3f4245484b4e5154575a5d",
     "01544ac1e017f9697492e2e9fc7398b87b375817fe54c3049ad56b4c43c32974910303b0cdea0724415e7b98b5d2"
     "ef0c2946639bfe12d05626adc6d7c35ab568163f68d68b8e316703f7638ba046382d319bf3326fc6454d4d999084"
     "ac001cdda8dfc902d0f51a3f6489aed3f81d42678cb1d6fbd59c79f62d9fedb0012792509b03154c2a0563fc6ecf"
     "a32f43a67fa5f77780aeaf33b2fb34a3cd056e6637d057ef735c01f019426b94bde60f38618ab3dc052e57000000"
     "0200004c0001b7f102b84f3e3ebe5c08e41d4c730b684260aed834b7739531263ef19564297888aefcd030738f74"
     "497f2b60c24ee670",
     3,
     {DEVICE_KEY("031a31485f768da4bbd2e900172e455c738aa1b8cfe6fd142b425970879eb5cc"),
      RECOVERY_CODE("0GHM-4RC0-KYZD-VZ0V-79CQ-H5XP-TQT1-6CJH-E27T-XKFC-1CN4-JT47-MV2P-2EA9"),
      PASSPHRASE("three slots in one file", 2, 19456, 1)}},
    {"eight slots of every kind",
     "050a0f14191e23282d32373c41464b50555a5f64696e73787d82878c91969ba0",
     "01c400159fcf53ac1117625f50e14fe26238e85d631a6727566d2e3ceaf4233f4b0801113c6792bde8133e6994bf"
     "ea15406b9600000001000000080106726e7bfa1ec9c56366675cf468aedeee75c0a22381d55a1263da21a1147285"
     "e92555d947d5bec25c4ff9969e41faa80221568bc0f52a5f94c9fe33689dd2073c823369cdd8d07979ff77818c93"
     "897b8eec61e1a7d48e3b65660f60fd5e3fa45429cedd9c94548ebbcfde780a2c11fed703316eabe825629fdc1956"
     "93d00d4a87c4f7a88f2db70b76a3dfd732cd0b64e527a429a3116eadef6d55b9e605e65fb4649ceb15b3184e60f9"
     "6d91598db45fb876014184c70a4d90d316599cdf2265a8eb2e00000003000000640369c697cb9707180c259b378d"
     "8ba796fb24ceff4fadc94d0285afb95f95e6ac0a3254b4a4859833e8775fcac80279c31a02519ae32c75be075099"
     "e22b74bd064f980463366c0884bf24af0c94d454fe81f9af11bb785b2ad4d16816bfad3a4452bd22ad0cdc34dbb3"
     "635ec7e4a6438553280361b4075aad0053a6f94c9ff24598eb3e8e003dbc5643bc84e35494da36946caddaebe3b0"
     "d748b7345ae662c1ecd019edbab480b43ce9df4ecf9ca6190689496b0171ca237cd52e87e03992eb449df64fa800"
     "000001000000400892c8e7064f269895fcf104cefb41ea27e2e012cacf77775649e067280e7fd05c237d7841b205"
     "7ffccf3fc6877e3d4e320381e64bb0157adf44a90e73d83da2076c792925c5e2e6ddbecdcd2c9c018d1c7a123281"
     "eacec220895582c3c17f16df5c130586bf129a9fa6abff4139f0fa2b93",
     8,
     {PASSPHRASE("first of eight", 1, 8, 1),
      RECOVERY_CODE("0RTP-94Y2-Y4G4-YZND-VG5K-MTCR-RZV2-AN43-PBGH-0FVE-KQ6F-PAJS-H2VV-67T9"),
      DEVICE_KEY("07427db8f32e69a4df1a5590cb06417cb7f22d68a3de19548fca05407bb6f12c"),
      PASSPHRASE("fourth of eight", 3, 100, 3),
      RECOVERY_CODE("117S-DQ94-DESF-JG47-SRAN-S8ZA-65WB-Y1JD-JKDJ-4TDG-YWZ8-BK0K-BAGZ-VYER"),
      DEVICE_KEY("0958a7f64594e33281d01f6ebd0c5baaf94897e63584d32271c00f5eadfc4b9a"),
      PASSPHRASE("seventh of eight", 1, 64, 8),
      DEVICE_KEY("0a6bcc2d8eef50b11273d43596f758b91a7bdc3d9eff60c12283e445a60768c9")}},
    {"eight passphrase slots: the largest file",
     "0b121920272e353c434a51585f666d747b828990979ea5acb3bac1c8cfd6dde4",
     "0166754bf6b9cfb500108bfcde1dfbc3f4bbad47b6a5aae1aac5cf04d84179417508011279e047ae157ce34ab118"
     "7fe64db41b0000000100000010017e14100cd2820db8ebf8e7062436923ae8caf5354f8c0b639c699f596e63aa87"
     "e155041518c575ebf9fb92945c81af2001228bf45dc62f98016ad33ca50e77e04900000002000000180234bd9503"
     "8ec3b73c91e6dd5fda0a9a3ab8ea76d0596ad6d7797ccf062d7ead2d47a5a29de4a4d21c31e2a82d68b86b680132"
     "9d0873de49b41f8af560cb36a10c77000000010000002001cd3330b826439d99c6dc839f73f84fa04fffa6452145"
     "9bb73c97f85295842618ad8a1342ed9d7d734ffc13c2553a80260142af1c89f663d03daa1784f15ecb38a5000000"
     "02000000100276eca4c15059548a3a783e7f68c6310a26ed617c47bf8fdc22372f77d7a07e1031136c2260415fc3"
     "e666e8c4c13e5cc60152c1309f0e7dec5bca39a81786f564d30000000100000018019c0f1a553757d322b38b228b"
     "4926afdcf9dc589949310edc627bc89935a192f881c2ee96b3419038c26b3fe1878bbd800162d344b526970879ea"
     "5bcc3dae1f9001000000020000002002b541770967b8eea5ed2325a7254cdb37049b853eb2173ae670c7a87ca276"
     "af16f5003a486b5c66a60a4cbb346b06f2410172e558cb3eb124970a7df063d649bc2f000000010000001001f73f"
     "a96b86dca7f2a0b7d65197d699a1aaa0c2856ccad7271cb1f06ee785897e466c992dea65d1c6da26f358911cf065"
     "0182f76ce156cb40b52a9f1489fe73e85d000000020000001802c167d7fe378da2011458f5f177afcbdd34a63dfd"
     "81c69aba7356f33ed32582046ff6e850646c187ada45313055c7fef5",
     8,
     {PASSPHRASE("passphrase 1 of 8", 1, 16, 1), PASSPHRASE("passphrase 2 of 8", 2, 24, 2),
      PASSPHRASE("passphrase 3 of 8", 1, 32, 1), PASSPHRASE("passphrase 4 of 8", 2, 16, 2),
      PASSPHRASE("passphrase 5 of 8", 1, 24, 1), PASSPHRASE("passphrase 6 of 8", 2, 32, 2),
      PASSPHRASE("passphrase 7 of 8", 1, 16, 1), PASSPHRASE("passphrase 8 of 8", 2, 24, 2)}},
    {"two passphrases that differ only in normalisation",
     "0c151e273039424b545d666f78818a939ca5aeb7c0c9d2dbe4edf6ff08111a23",
     "0155db1cf9009f6e2e82d136271c63220d9ce9a97b27c9294a5ecab3eec4300d4b0201139211900f8e0d8c0b8a09"
     "88078605840000000200004c000176106bc273c189f92de2a94220fa25660d1b2304173d8efc52d0a2a23a8b9a54"
     "f61542e43755cee6cb22efbf95da34480123a629ac2fb235b83bbe41c447ca4dd00000000200004c0001fa49aac3"
     "0a0ec274bf7bd88c8558cb87d1113599543e22724fe56cf2a096d9cd2e392d4b3c33119e5c1ad14fa1c19318",
     2,
     {PASSPHRASE("caf\xc3\xa9 au lait", 2, 19456, 1),
      PASSPHRASE("cafe\xcc\x81 au lait", 2, 19456, 1)}},
};

#undef PASSPHRASE
#undef RECOVERY_CODE
#undef DEVICE_KEY

/* Loops run over this count, so a new row in kKnownFiles is read, written back and unlocked with
   no other change. */
#define KNOWN_FILE_COUNT (sizeof kKnownFiles / sizeof kKnownFiles[0])

/* The files the cases use by name, as indexes of kKnownFiles. */
enum {
  /* These indexes must follow kKnownFiles's row order; a row inserted above one of them shifts it,
     and the cases would silently use another file. */
  kMinimumCost = 0,
  kBelowMinimum = 1, /* the cheapest passphrase slot: t = 1, 64 KiB, one lane */
  /* kRecoveryCode and kDeviceKey are one-slot files. The device key file is the smallest a file
     can be: 34 + 65 = 99 bytes. */
  kRecoveryCode = 4,
  kDeviceKey = 5,
  /* Holds a device key, a recovery code and a passphrase, in that order. The removal case depends
     on that order. */
  kThreeSlots = 6,
  /* Eight slots, the most a file holds, so any add to it must be refused. Its seventh slot uses 8
     lanes, exactly the default lane limit. */
  kEveryKind = 7,
  /* Eight 74-byte passphrase slots after a 34-byte header: 34 + 8 × 74 = 626 bytes,
     KESTROM_MAX_KEY_FILE_SIZE. */
  kLargest = 8,
};

/* Where the cost of the first slot of a one-slot passphrase file starts: the
 * version, the key check, the count, the kind and the salt come first. */
#define FIRST_COST_AT (1 + 32 + 1 + 1 + 16)

/* TEXT gives a string literal and its length, without its NUL. */
#define TEXT(literal) (literal), sizeof(literal) - 1

/* A key file with room for one byte more than the largest. */
typedef struct key_file {
  /* One byte past the largest file, so a length one past a real file can be passed without reading
     outside the array; known_bytes leaves that byte zero. */
  uint8_t bytes[KESTROM_MAX_KEY_FILE_SIZE + 1];
  size_t len;
} key_file;

/* Decodes row |which| into a zeroed key_file, with len set to hex_decode's decoded byte count. It
   returns by value, so each caller may change its own copy, as with_cost and the malformed-file
   case do. */
static key_file known_bytes(size_t which) {
  key_file out;
  memset(&out, 0, sizeof out);
  out.len = hex_decode(kKnownFiles[which].file, out.bytes, sizeof out.bytes);
  return out;
}

static void known_storage_key(size_t which, uint8_t out[KESTROM_KEY_SIZE]) {
  hex_decode(kKnownFiles[which].storage_key, out, KESTROM_KEY_SIZE);
}

/* read_known reads a known-answer file into a new set; NULL, and the case
 * failed, when it does not read. */
static kestrom_key_slots* read_known(size_t which) {
  /* CHECK rather than REQUIRE, so a failed read is recorded but control returns; callers REQUIRE
     the set themselves. set starts NULL, so a failed read returns NULL unless the library wrote
     something else. */
  const key_file file = known_bytes(which);
  kestrom_key_slots* set = NULL;
  CHECK_STATUS(kestrom_key_slots_from_bytes(file.bytes, file.len, &set), KESTROM_OK);
  return set;
}

/* written is the key file that |set| writes; of length 0 when it writes
 * none. */
static key_file written(const kestrom_key_slots* set) {
  key_file out;
  memset(&out, 0, sizeof out);
  /* The buffer exceeds any file, so writing never fails for lack of room. A failure, such as a set
     with no slot, leaves len 0, which no real file has, since the smallest is 99 bytes. */
  if (kestrom_key_slots_to_bytes(set, out.bytes, sizeof out.bytes, &out.len) != KESTROM_OK) {
    out.len = 0;
  }
  return out;
}

/* writes_known tells whether |set| writes exactly the known-answer file
 * |which|: what a refusal must leave. */
static bool writes_known(const kestrom_key_slots* set, size_t which) {
  /* A set that cannot write gives length 0 and so never matches any known file. */
  const key_file got = written(set);
  const key_file expected = known_bytes(which);
  return got.len == expected.len && memcmp(got.bytes, expected.bytes, got.len) == 0;
}

static size_t count_of(const kestrom_key_slots* set) {
  size_t count = 0;
  /* (size_t)-1 on failure: no set holds that many slots, so a count comparison fails instead of
     matching 0. */
  return kestrom_key_slots_count(set, &count) == KESTROM_OK ? count : (size_t)-1;
}

/* A handle the library must overwrite with NULL when it fails. */
static void* not_null(void) {
  /* Returns void*, which C converts without a cast to any handle pointer, so one sentinel serves
     both storage keys and key slot sets. */
  static int somewhere;
  return &somewhere;
}

/* holds tells whether |key| holds |expected|, and frees it; a handle that
 * the library did not make holds nothing. */
static bool holds(kestrom_storage_key* key, const uint8_t expected[KESTROM_KEY_SIZE]) {
  /* The sentinel was not made by the library, so it is turned away before it can reach
     kestrom_storage_key_copy_bytes or kestrom_storage_key_free. */
  if (key == NULL || key == not_null()) return false;
  uint8_t bytes[KESTROM_KEY_SIZE];
  /* The bytes are compared only if the copy succeeded; && skips the memcmp otherwise. */
  const bool same = kestrom_storage_key_copy_bytes(key, bytes) == KESTROM_OK &&
                    memcmp(bytes, expected, sizeof bytes) == 0;
  /* Every real handle is freed here, match or not, so callers pass handles they no longer need. */
  kestrom_storage_key_free(key);
  return same;
}

/* unlock_with unlocks |set| with what opens |slot|, under the default
 * limits. */
static kestrom_status unlock_with(const kestrom_key_slots* set, const known_slot* slot,
                                  kestrom_storage_key** out) {
  /* Used only by the device key branch; every case returns directly. */
  uint8_t device_key[KESTROM_DEVICE_KEY_SIZE];
  switch (slot->kind) {
    case KESTROM_SLOT_PASSPHRASE:
      /* NULL limits mean the defaults, which every known slot's cost is within. strlen leaves out
         the terminator, so exactly the literal's bytes are passed. */
      return kestrom_key_slots_unlock_with_passphrase(set, slot->secret, strlen(slot->secret), NULL,
                                                      out);
    case KESTROM_SLOT_RECOVERY_CODE:
      return kestrom_key_slots_unlock_with_recovery_code(set, slot->secret, strlen(slot->secret),
                                                         out);
    case KESTROM_SLOT_DEVICE_KEY:
      hex_decode(slot->secret, device_key, sizeof device_key);
      return kestrom_key_slots_unlock_with_device_key(set, device_key, out);
  }
  /* Reached only for a kind outside the three cases. No case expects KESTROM_INTERNAL_ERROR, so
     such a row fails its check. */
  return KESTROM_INTERNAL_ERROR;
}

static bool same_cost(kestrom_passphrase_cost a, kestrom_passphrase_cost b) {
  /* Compared field by field rather than with memcmp, because padding bytes in the struct need not
     match. */
  return a.time_cost == b.time_cost && a.memory_kib == b.memory_kib && a.lanes == b.lanes;
}

/* --- the cases ------------------------------------------------------------- */

/* Each file reads, says what its slots are, writes itself back byte for
 * byte in exactly kestrom_key_slots_file_size bytes, and every slot opens
 * to the file's storage key. */
static void known_answer_files_read_back_and_open(void) {
  for (size_t i = 0; i < KNOWN_FILE_COUNT; ++i) {
    const known_file* known = &kKnownFiles[i];
    c_test_note(known->name);
    const key_file file = known_bytes(i);
    uint8_t storage_key[KESTROM_KEY_SIZE];
    known_storage_key(i, storage_key);
    kestrom_key_slots* set = read_known(i);
    REQUIRE(set != NULL);

    CHECK(count_of(set) == known->slot_count);
    for (size_t s = 0; s < known->slot_count; ++s) {
      kestrom_slot_info info;
      /* Filled with UNTOUCHED first, so a field the call leaves unwritten cannot pass as zero by
         chance. */
      memset(&info, UNTOUCHED, sizeof info);
      CHECK_STATUS(kestrom_key_slots_slot(set, s, &info), KESTROM_OK);
      CHECK(info.kind == known->slots[s].kind);
      CHECK(same_cost(info.cost, known->slots[s].cost));
    }
    size_t size = 0;
    CHECK_STATUS(kestrom_key_slots_file_size(set, &size), KESTROM_OK);
    /* The size must be known before writing. For kThreeSlots it is 34 + 65 + 65 + 74 = 238 bytes. */
    CHECK(size == file.len);
    const key_file back = written(set);
    /* Byte for byte: reading keeps every slot's bytes, so writing back reproduces the file itself,
       not merely some file that opens. */
    CHECK_BYTES(back.bytes, back.len, file.bytes, file.len);

    for (size_t s = 0; s < known->slot_count; ++s) {
      /* key starts as the sentinel, so holds fails if the unlock returned without writing a
         handle. */
      kestrom_storage_key* key = not_null();
      CHECK_STATUS(unlock_with(set, &known->slots[s], &key), KESTROM_OK);
      /* Every slot of every kind must open to the file's one storage key. In the normalisation
         file, each spelling must open it. */
      CHECK(holds(key, storage_key));
    }
    kestrom_key_slots_free(set);
  }
}

/* A set made through C, with a slot of each kind, writes a file that reads
 * back to the same bytes and opens with each of them. */
static void a_new_set_round_trips(void) {
  kestrom_storage_key* storage_key = NULL;
  REQUIRE_STATUS(kestrom_storage_key_generate(&storage_key), KESTROM_OK);
  /* A pointer into the handle, valid until storage_key is freed at the end. The set calls take
     these raw 32 bytes. */
  const uint8_t* key = kestrom_storage_key_bytes(storage_key);
  kestrom_key_slots* set = not_null();
  /* set starts as the sentinel, so the REQUIRE below catches a call that returned OK without
     writing. */
  REQUIRE_STATUS(kestrom_key_slots_new(key, &set), KESTROM_OK);
  REQUIRE(set != NULL);
  /* size starts at 1, so the 0 reported for a new set is seen to be written; a set with no slot
     has no file. */
  size_t size = 1;
  CHECK_STATUS(kestrom_key_slots_file_size(set, &size), KESTROM_OK);
  CHECK(size == 0);
  CHECK(count_of(set) == 0);

  uint8_t device_key[KESTROM_DEVICE_KEY_SIZE];
  fill_key(device_key, 0xD0);
  /* Exactly KESTROM_RECOVERY_CODE_LENGTH characters with no room for a NUL. The code comes back as
     code_len bytes of text, not a C string, so every later use passes code_len. */
  char code[KESTROM_RECOVERY_CODE_LENGTH];
  size_t code_len = 0;
  const kestrom_passphrase_cost minimum = kestrom_minimum_passphrase_cost();
  bool added = false;
  /* Slots are appended in the order they are added (device key, recovery code, passphrase), which
     kinds checks below. */
  CHECK_STATUS(kestrom_key_slots_add_device_key(set, key, device_key, &added), KESTROM_OK);
  CHECK(added);
  added = false;
  CHECK_STATUS(kestrom_key_slots_add_recovery_code(set, key, code, sizeof code, &code_len, &added),
               KESTROM_OK);
  CHECK(added && code_len == KESTROM_RECOVERY_CODE_LENGTH);
  added = false;
  CHECK_STATUS(
      kestrom_key_slots_add_passphrase(set, key, TEXT("a new passphrase"), &minimum, &added),
      KESTROM_OK);
  CHECK(added);

  bool valid = false;
  /* A code the library just made must pass its own validity check. */
  CHECK_STATUS(kestrom_is_valid_recovery_code(code, code_len, &valid), KESTROM_OK);
  CHECK(valid);
  const kestrom_slot_kind kinds[] = {KESTROM_SLOT_DEVICE_KEY, KESTROM_SLOT_RECOVERY_CODE,
                                     KESTROM_SLOT_PASSPHRASE};
  const kestrom_passphrase_cost none = {0, 0, 0};
  REQUIRE(count_of(set) == 3);
  for (size_t s = 0; s < 3; ++s) {
    kestrom_slot_info info;
    CHECK_STATUS(kestrom_key_slots_slot(set, s, &info), KESTROM_OK);
    CHECK(info.kind == kinds[s]);
    /* The passphrase slot reports the minimum it was made at; the other kinds report {0, 0, 0}. */
    CHECK(same_cost(info.cost, kinds[s] == KESTROM_SLOT_PASSPHRASE ? minimum : none));
  }
  CHECK_STATUS(kestrom_key_slots_file_size(set, &size), KESTROM_OK);
  /* Worked size: the minimum file is a 34-byte header plus one 65-byte slot. Adding another
     65-byte slot and a 74-byte passphrase slot gives 34 + 65 + 65 + 74 = 238 bytes. */
  CHECK(size == KESTROM_MIN_KEY_FILE_SIZE + 65 + 74);

  const key_file file = written(set);
  CHECK(file.len == size);
  kestrom_key_slots* back = NULL;
  /* The written file is read into a second set, and that set must write the identical bytes. */
  REQUIRE_STATUS(kestrom_key_slots_from_bytes(file.bytes, file.len, &back), KESTROM_OK);
  const key_file again = written(back);
  CHECK_BYTES(again.bytes, again.len, file.bytes, file.len);

  kestrom_storage_key* unlocked[3] = {NULL, NULL, NULL};
  /* These unlocks use the set read back, not the original, so the file alone must carry everything
     each slot needs. */
  CHECK_STATUS(kestrom_key_slots_unlock_with_device_key(back, device_key, &unlocked[0]),
               KESTROM_OK);
  CHECK_STATUS(kestrom_key_slots_unlock_with_recovery_code(back, code, code_len, &unlocked[1]),
               KESTROM_OK);
  CHECK_STATUS(
      kestrom_key_slots_unlock_with_passphrase(back, TEXT("a new passphrase"), NULL, &unlocked[2]),
      KESTROM_OK);
  /* holds frees each unlocked handle; the two sets and the generated key are freed after. */
  for (size_t s = 0; s < 3; ++s) CHECK(holds(unlocked[s], key));
  kestrom_key_slots_free(back);
  kestrom_key_slots_free(set);
  kestrom_storage_key_free(storage_key);
}

/* kestrom_key_slots_to_bytes: one byte short, nothing written and the size
 * needed given back; exact; larger, the bytes past the file as they were. A
 * set with no slot has no file. */
static void to_bytes_takes_its_exact_size_and_no_less(void) {
  /* The device key file is the smallest possible file (99 bytes) and kLargest the largest (626),
     so both ends of the size range are tested. */
  const size_t files[] = {kDeviceKey, kLargest};
  for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
    c_test_note(kKnownFiles[files[i]].name);
    const key_file file = known_bytes(files[i]);
    kestrom_key_slots* set = read_known(files[i]);
    REQUIRE(set != NULL);
    /* Eight bytes past the largest file, to show that a larger buffer's tail is left as it was. */
    uint8_t out[KESTROM_MAX_KEY_FILE_SIZE + 8];
    size_t out_len = 0;

    memset(out, UNTOUCHED, sizeof out);
    /* One byte short is refused with KESTROM_BUFFER_TOO_SMALL, and out_len gives the size needed,
       for example 99 for the device key file. Not one byte of out is written, not even a prefix. */
    CHECK_STATUS(kestrom_key_slots_to_bytes(set, out, file.len - 1, &out_len),
                 KESTROM_BUFFER_TOO_SMALL);
    CHECK(out_len == file.len);
    CHECK(all_bytes(out, sizeof out, UNTOUCHED));
    out_len = 0;
    /* NULL with capacity 0 is the size query and gives the same status and size. NULL with a
       nonzero capacity is KESTROM_INVALID_ARGUMENT instead. */
    CHECK_STATUS(kestrom_key_slots_to_bytes(set, NULL, 0, &out_len), KESTROM_BUFFER_TOO_SMALL);
    CHECK(out_len == file.len);

    out_len = 0;
    CHECK_STATUS(kestrom_key_slots_to_bytes(set, out, file.len, &out_len), KESTROM_OK);
    CHECK_BYTES(out, out_len, file.bytes, file.len);

    memset(out, UNTOUCHED, sizeof out);
    out_len = 0;
    CHECK_STATUS(kestrom_key_slots_to_bytes(set, out, sizeof out, &out_len), KESTROM_OK);
    CHECK_BYTES(out, out_len, file.bytes, file.len);
    /* Nothing past the file's length is written into the larger buffer. */
    CHECK(all_bytes(out + file.len, sizeof out - file.len, UNTOUCHED));
    kestrom_key_slots_free(set);
  }
  c_test_note("a set with no slot");
  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x42);
  kestrom_key_slots* empty = NULL;
  REQUIRE_STATUS(kestrom_key_slots_new(key, &empty), KESTROM_OK);
  uint8_t out[KESTROM_MAX_KEY_FILE_SIZE];
  memset(out, UNTOUCHED, sizeof out);
  size_t out_len = 1;
  /* A set with no slot has no file to write. Both the write and the size query give
     KESTROM_INVALID_ARGUMENT, not BUFFER_TOO_SMALL, and out stays untouched. */
  CHECK_STATUS(kestrom_key_slots_to_bytes(empty, out, sizeof out, &out_len),
               KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_key_slots_to_bytes(empty, NULL, 0, &out_len), KESTROM_INVALID_ARGUMENT);
  CHECK(all_bytes(out, sizeof out, UNTOUCHED));
  kestrom_key_slots_free(empty);
}

/* kestrom_key_slots_add_recovery_code: a code buffer one byte short adds
 * nothing and writes nothing; an exact one, and a larger one, whose bytes
 * past the code stay as they were, each add a slot that the code opens. */
static void add_recovery_code_takes_its_exact_size_and_no_less(void) {
  /* The device key file's storage key, which each add must be given to prove it holds the set's
     key. */
  uint8_t key[KESTROM_KEY_SIZE];
  known_storage_key(kDeviceKey, key);
  kestrom_key_slots* set = read_known(kDeviceKey);
  REQUIRE(set != NULL);
  char code[KESTROM_RECOVERY_CODE_LENGTH + 8];
  size_t code_len = 0;
  /* added starts true, so each refusal must write false. */
  bool added = true;

  memset(code, UNTOUCHED, sizeof code);
  /* A capacity of one less than the code's length is refused with BUFFER_TOO_SMALL, and code_len
     gives the length needed. No slot is added, so no slot exists whose code was never handed back. */
  CHECK_STATUS(kestrom_key_slots_add_recovery_code(set, key, code, KESTROM_RECOVERY_CODE_LENGTH - 1,
                                                   &code_len, &added),
               KESTROM_BUFFER_TOO_SMALL);
  CHECK(code_len == KESTROM_RECOVERY_CODE_LENGTH);
  CHECK(!added);
  CHECK(all_bytes((const uint8_t*)code, sizeof code, UNTOUCHED));
  code_len = 0;
  added = true;
  /* NULL with capacity 0 is the size query, with the same result and still no slot added. */
  CHECK_STATUS(kestrom_key_slots_add_recovery_code(set, key, NULL, 0, &code_len, &added),
               KESTROM_BUFFER_TOO_SMALL);
  CHECK(code_len == KESTROM_RECOVERY_CODE_LENGTH);
  CHECK(!added);
  /* After both refusals the set still writes the known file byte for byte. */
  CHECK(writes_known(set, kDeviceKey));

  /* The exact length, then eight characters more. */
  const size_t capacities[] = {KESTROM_RECOVERY_CODE_LENGTH, sizeof code};
  for (size_t i = 0; i < 2; ++i) {
    c_test_note(i == 0 ? "exact" : "larger");
    memset(code, UNTOUCHED, sizeof code);
    code_len = 0;
    added = false;
    CHECK_STATUS(
        kestrom_key_slots_add_recovery_code(set, key, code, capacities[i], &code_len, &added),
        KESTROM_OK);
    CHECK(added);
    CHECK(code_len == KESTROM_RECOVERY_CODE_LENGTH);
    /* Only code_len characters are written; no NUL follows the code. */
    CHECK(all_bytes((const uint8_t*)code + code_len, sizeof code - code_len, UNTOUCHED));
    /* The file started with one slot, so the count is 2 after the first add and 3 after the
       second. */
    CHECK(count_of(set) == 2 + i);
    kestrom_storage_key* unlocked = NULL;
    CHECK_STATUS(kestrom_key_slots_unlock_with_recovery_code(set, code, code_len, &unlocked),
                 KESTROM_OK);
    /* Each new code opens to the file's storage key. */
    CHECK(holds(unlocked, key));
  }
  kestrom_key_slots_free(set);
}

/* What the set refuses is a result, and changes nothing: a ninth slot of
 * each kind, a storage key that is not the set's, removing the last slot or
 * one out of range, a passphrase that opens no slot to change or raise, and
 * a cost that is not above the slot's own. */
static void refusals_are_results_and_change_nothing(void) {
  const kestrom_passphrase_cost minimum = kestrom_minimum_passphrase_cost();
  uint8_t device_key[KESTROM_DEVICE_KEY_SIZE];
  fill_key(device_key, 0xD0);
  uint8_t other_key[KESTROM_KEY_SIZE];
  fill_key(other_key, 0x01);
  const struct {
    const char* what;
    size_t file;
    bool own_key; /* add with the file's storage key, or with another */
  } adds[] = {
      {"a ninth slot", kEveryKind, true},
      {"another storage key", kDeviceKey, false},
  };
  for (size_t i = 0; i < sizeof adds / sizeof adds[0]; ++i) {
    c_test_note(adds[i].what);
    uint8_t key[KESTROM_KEY_SIZE];
    known_storage_key(adds[i].file, key);
    /* For "a ninth slot" the key is right but the file is full. For "another storage key" there is
       room, but the key is not the file's. */
    const uint8_t* adding = adds[i].own_key ? key : other_key;
    kestrom_key_slots* set = read_known(adds[i].file);
    REQUIRE(set != NULL);
    /* Every flag starts true and code_len starts at 1, so each refusal must write false and 0. */
    bool added[3] = {true, true, true};
    char code[KESTROM_RECOVERY_CODE_LENGTH];
    memset(code, UNTOUCHED, sizeof code);
    size_t code_len = 1;
    /* Each add refuses by returning KESTROM_OK with its flag false, not by an error status. */
    CHECK_STATUS(
        kestrom_key_slots_add_passphrase(set, adding, TEXT("refused"), &minimum, &added[0]),
        KESTROM_OK);
    CHECK_STATUS(
        kestrom_key_slots_add_recovery_code(set, adding, code, sizeof code, &code_len, &added[1]),
        KESTROM_OK);
    CHECK_STATUS(kestrom_key_slots_add_device_key(set, adding, device_key, &added[2]), KESTROM_OK);
    CHECK(!added[0] && !added[1] && !added[2]);
    /* On refusal code_len is set to 0 and no character of code is written. */
    CHECK(code_len == 0);
    CHECK(all_bytes((const uint8_t*)code, sizeof code, UNTOUCHED));
    CHECK(writes_known(set, adds[i].file));
    kestrom_key_slots_free(set);
  }

  /* Removing: [device key, recovery code, passphrase]. */
  c_test_note("removing");
  uint8_t key[KESTROM_KEY_SIZE];
  known_storage_key(kThreeSlots, key);
  kestrom_key_slots* set = read_known(kThreeSlots);
  REQUIRE(set != NULL);
  bool removed = true;
  /* Index 3 is one past the last of three slots, and SIZE_MAX is the furthest index possible.
     Neither is an error: each gives removed false and leaves the set as it was, unlike
     kestrom_key_slots_slot, which answers such an index with KESTROM_INVALID_ARGUMENT. */
  CHECK_STATUS(kestrom_key_slots_remove(set, 3, &removed), KESTROM_OK);
  CHECK(!removed);
  removed = true;
  CHECK_STATUS(kestrom_key_slots_remove(set, SIZE_MAX, &removed), KESTROM_OK);
  CHECK(!removed);
  CHECK(writes_known(set, kThreeSlots));
  /* Removing index 0, the device key, shifts the rest down to [recovery code, passphrase], so
     index 1 next is the passphrase. */
  CHECK_STATUS(kestrom_key_slots_remove(set, 0, &removed), KESTROM_OK);
  CHECK(removed);
  CHECK_STATUS(kestrom_key_slots_remove(set, 1, &removed), KESTROM_OK);
  CHECK(removed);
  REQUIRE(count_of(set) == 1);
  /* The last remaining slot is never removed: removed is false and the count stays 1. */
  CHECK_STATUS(kestrom_key_slots_remove(set, 0, &removed), KESTROM_OK);
  CHECK(!removed);
  CHECK(count_of(set) == 1);
  kestrom_slot_info info;
  CHECK_STATUS(kestrom_key_slots_slot(set, 0, &info), KESTROM_OK);
  CHECK(info.kind == KESTROM_SLOT_RECOVERY_CODE);
  size_t size = 0;
  CHECK_STATUS(kestrom_key_slots_file_size(set, &size), KESTROM_OK);
  /* With only the recovery code slot left, the file is 34 + 65 = 99 bytes. */
  CHECK(size == KESTROM_MIN_KEY_FILE_SIZE);
  kestrom_storage_key* unlocked = not_null();
  /* The removed device key now opens nothing, and the failed unlock writes NULL over the sentinel. */
  CHECK_STATUS(unlock_with(set, &kKnownFiles[kThreeSlots].slots[0], &unlocked), KESTROM_ABSENT);
  CHECK(unlocked == NULL);
  /* unlocked was set to NULL by the failed unlock and is reused here. */
  CHECK_STATUS(unlock_with(set, &kKnownFiles[kThreeSlots].slots[1], &unlocked), KESTROM_OK);
  CHECK(holds(unlocked, key));
  kestrom_key_slots_free(set);

  /* Changing and raising: a passphrase that opens nothing, and a slot at
   * the minimum already. */
  c_test_note("changing and raising");
  set = read_known(kMinimumCost);
  REQUIRE(set != NULL);
  const char* passphrase = kKnownFiles[kMinimumCost].slots[0].secret;
  bool changed = true;
  bool raised = true;
  /* A passphrase that opens no slot is not an error: the result is KESTROM_OK with changed false,
     under the default limits. */
  CHECK_STATUS(kestrom_key_slots_change_passphrase(set, TEXT("not the passphrase"), TEXT("new"),
                                                   &minimum, NULL, &changed),
               KESTROM_OK);
  CHECK(!changed);
  CHECK_STATUS(kestrom_key_slots_raise_passphrase_cost(set, TEXT("not the passphrase"), &minimum,
                                                       NULL, &raised),
               KESTROM_OK);
  CHECK(!raised);
  raised = true;
  /* The right passphrase, but the slot is already at the minimum, and a cost equal to the slot's
     own is not above it. raised was reset to true first, so the false here is freshly written. */
  CHECK_STATUS(kestrom_key_slots_raise_passphrase_cost(set, passphrase, strlen(passphrase),
                                                       &minimum, NULL, &raised),
               KESTROM_OK);
  CHECK(!raised);
  /* None of the refusals above changed a byte. */
  CHECK(writes_known(set, kMinimumCost));
  kestrom_key_slots_free(set);
}

/* A changed passphrase replaces its slot in its place; a raised cost
 * rewrites the slot at the new cost; either way the other slots stay as
 * they were and the storage key is the same. */
static void changing_and_raising_a_passphrase(void) {
  const kestrom_passphrase_cost minimum = kestrom_minimum_passphrase_cost();
  uint8_t key[KESTROM_KEY_SIZE];
  known_storage_key(kLargest, key);
  kestrom_key_slots* set = read_known(kLargest);
  REQUIRE(set != NULL);
  const known_file* known = &kKnownFiles[kLargest];
  /* Slot 2 holds "passphrase 3 of 8", at cost {1, 32, 1}. */
  const char* old = known->slots[2].secret;
  bool changed = false;
  CHECK_STATUS(kestrom_key_slots_change_passphrase(set, old, strlen(old), TEXT("a changed one"),
                                                   &minimum, NULL, &changed),
               KESTROM_OK);
  CHECK(changed);
  REQUIRE(count_of(set) == known->slot_count);
  for (size_t s = 0; s < known->slot_count; ++s) {
    kestrom_slot_info info;
    CHECK_STATUS(kestrom_key_slots_slot(set, s, &info), KESTROM_OK);
    CHECK(info.kind == KESTROM_SLOT_PASSPHRASE);
    /* Only slot 2's cost changes, to the minimum; every slot keeps its place and its kind. */
    CHECK(same_cost(info.cost, s == 2 ? minimum : known->slots[s].cost));
  }
  /* Every byte but the third slot's is the file's. */
  const key_file before = known_bytes(kLargest);
  const key_file after = written(set);
  /* In a file of passphrase slots each slot is 74 bytes after the 34-byte header, so slot 2 spans
     bytes 182 to 255. The bytes before it, including the key check, must be unchanged, since the
     storage key is the same. */
  const size_t third = 34 + 2 * 74;
  /* The length stays 626 bytes, because the replacement is also a 74-byte passphrase slot. */
  REQUIRE(after.len == before.len);
  CHECK_BYTES(after.bytes, third, before.bytes, third);
  CHECK_BYTES(after.bytes + third + 74, after.len - third - 74, before.bytes + third + 74,
              before.len - third - 74);
  /* The rewritten slot's 74 bytes must not equal the old ones. */
  CHECK(memcmp(after.bytes + third, before.bytes + third, 74) != 0);
  kestrom_storage_key* unlocked = not_null();
  /* The old passphrase opens nothing now. */
  CHECK_STATUS(kestrom_key_slots_unlock_with_passphrase(set, old, strlen(old), NULL, &unlocked),
               KESTROM_ABSENT);
  CHECK(unlocked == NULL);
  CHECK_STATUS(
      kestrom_key_slots_unlock_with_passphrase(set, TEXT("a changed one"), NULL, &unlocked),
      KESTROM_OK);
  CHECK(holds(unlocked, key));
  kestrom_key_slots_free(set);

  /* Raising the cheapest slot to the minimum. */
  known_storage_key(kBelowMinimum, key);
  set = read_known(kBelowMinimum);
  REQUIRE(set != NULL);
  const char* passphrase = kKnownFiles[kBelowMinimum].slots[0].secret;
  const kestrom_passphrase_cost cost = kKnownFiles[kBelowMinimum].slots[0].cost;
  /* {1, 64, 1} is below the minimum {2, 19456, 1} in both time and memory. */
  CHECK(kestrom_passphrase_cost_is_below(&cost, &minimum));
  bool raised = false;
  CHECK_STATUS(kestrom_key_slots_raise_passphrase_cost(set, passphrase, strlen(passphrase),
                                                       &minimum, NULL, &raised),
               KESTROM_OK);
  CHECK(raised);
  kestrom_slot_info info;
  CHECK_STATUS(kestrom_key_slots_slot(set, 0, &info), KESTROM_OK);
  CHECK(same_cost(info.cost, minimum));
  /* The rewritten slot makes the file differ from the known bytes. */
  CHECK(!writes_known(set, kBelowMinimum));
  /* The same passphrase still opens the slot after the raise, to the same key. */
  CHECK_STATUS(kestrom_key_slots_unlock_with_passphrase(set, passphrase, strlen(passphrase), NULL,
                                                        &unlocked),
               KESTROM_OK);
  CHECK(holds(unlocked, key));
  kestrom_key_slots_free(set);
}

/* put_u32 writes |value| big-endian, as a key file holds its numbers. */
static void put_u32(uint8_t* at, uint32_t value) {
  /* For example, 4194304 is 0x00400000 and is written as 00 40 00 00, most significant byte first. */
  at[0] = (uint8_t)(value >> 24);
  at[1] = (uint8_t)(value >> 16);
  at[2] = (uint8_t)(value >> 8);
  at[3] = (uint8_t)value;
}

/* with_cost is the cheapest passphrase file with its slot's cost changed: a
 * file that still reads, whose slot no longer opens. */
static key_file with_cost(uint32_t time_cost, uint32_t memory_kib, uint8_t lanes) {
  key_file file = known_bytes(kBelowMinimum);
  /* Overwrites the 4-byte time cost at byte 51 and the 4-byte memory after it. The lanes take one
     byte at 59, so no lane count above 255 can be stored. These bytes lie in the slot's associated
     data, so the file still reads but the slot stops opening. */
  put_u32(file.bytes + FIRST_COST_AT, time_cost);
  put_u32(file.bytes + FIRST_COST_AT + 4, memory_kib);
  file.bytes[FIRST_COST_AT + 8] = lanes;
  return file;
}

/* Every unlock that opens nothing gives KESTROM_ABSENT and no key, and no
 * more reason: a wrong secret, a secret of a kind the file has no slot of,
 * text that does not read as a code, a slot above the limits given, and a
 * file whose slot declares a cost far above the default limits, which must
 * be skipped rather than derived (4 GiB, or 2^32 - 1 passes). */
static void unlocks_that_open_nothing_are_absent(void) {
  kestrom_key_slots* cheapest = read_known(kBelowMinimum);
  kestrom_key_slots* recovery = read_known(kRecoveryCode);
  kestrom_key_slots* device = read_known(kDeviceKey);
  /* 4194304 KiB is 4 GiB, sixteen times the default memory limit of 262144 KiB. The file still
     reads, but an unlock must skip the slot rather than derive it. */
  const key_file huge_memory = with_cost(1, 4194304, 1);
  /* 0xFFFFFFFF passes, far above the default time limit of 12. */
  const key_file endless = with_cost(0xFFFFFFFF, 64, 1);
  kestrom_key_slots* huge_memory_set = NULL;
  kestrom_key_slots* endless_set = NULL;
  CHECK_STATUS(kestrom_key_slots_from_bytes(huge_memory.bytes, huge_memory.len, &huge_memory_set),
               KESTROM_OK);
  CHECK_STATUS(kestrom_key_slots_from_bytes(endless.bytes, endless.len, &endless_set), KESTROM_OK);
  REQUIRE(cheapest != NULL && recovery != NULL && device != NULL && huge_memory_set != NULL &&
          endless_set != NULL);

  const char* passphrase = kKnownFiles[kBelowMinimum].slots[0].secret;
  /* The "byte more" case below passes passphrase_len + 1, which includes the literal's NUL
     terminator. The call therefore reads the passphrase followed by one zero byte, which must not
     open the slot. */
  const size_t passphrase_len = strlen(passphrase);
  const char* code = kKnownFiles[kRecoveryCode].slots[0].secret;
  /* kThreeSlots's recovery code: a well-formed code, but one that belongs to another file. */
  const char* other_code = kKnownFiles[kThreeSlots].slots[1].secret;
  char mistyped[KESTROM_RECOVERY_CODE_LENGTH];
  memcpy(mistyped, code, sizeof mistyped);
  /* Index 5 is the first symbol of the second group. Swapping between 'A' and 'B' makes sure the
     character changes whichever it was, while keeping the text's length and shape. */
  mistyped[5] = mistyped[5] == 'A' ? 'B' : 'A';
  uint8_t device_key[KESTROM_DEVICE_KEY_SIZE];
  hex_decode(kKnownFiles[kDeviceKey].slots[0].secret, device_key, sizeof device_key);
  uint8_t wrong_device_key[KESTROM_DEVICE_KEY_SIZE];
  memcpy(wrong_device_key, device_key, sizeof device_key);
  /* Flips the lowest bit of the last byte. */
  wrong_device_key[31] ^= 1;
  /* The cheapest slot costs t = 1, 64 KiB, one lane. */
  const kestrom_passphrase_limits time_below = {0, 64, 1};
  const kestrom_passphrase_limits memory_below = {1, 63, 1};
  const kestrom_passphrase_limits lanes_below = {1, 64, 0};

  kestrom_storage_key* out[16];
  for (size_t i = 0; i < sizeof out / sizeof out[0]; ++i) out[i] = not_null();
  /* The sixteen calls run while the array is initialised, and row i writes out[i]. */
  const struct {
    const char* what;
    kestrom_status status;
  } cases[] = {
      {"a wrong passphrase", kestrom_key_slots_unlock_with_passphrase(
                                 cheapest, TEXT("kestrom test passphrasE"), NULL, &out[0])},
      {"the passphrase and a byte more",
       kestrom_key_slots_unlock_with_passphrase(cheapest, passphrase, passphrase_len + 1, NULL,
                                                &out[1])},
      {"no passphrase", kestrom_key_slots_unlock_with_passphrase(cheapest, NULL, 0, NULL, &out[2])},
      {"a passphrase, no passphrase slot",
       kestrom_key_slots_unlock_with_passphrase(device, passphrase, passphrase_len, NULL, &out[3])},
      {"time cost above the limit",
       kestrom_key_slots_unlock_with_passphrase(cheapest, passphrase, passphrase_len, &time_below,
                                                &out[4])},
      {"memory above the limit", kestrom_key_slots_unlock_with_passphrase(
                                     cheapest, passphrase, passphrase_len, &memory_below, &out[5])},
      {"lanes above the limit", kestrom_key_slots_unlock_with_passphrase(
                                    cheapest, passphrase, passphrase_len, &lanes_below, &out[6])},
      {"a slot of 4 GiB, the default limits",
       kestrom_key_slots_unlock_with_passphrase(huge_memory_set, passphrase, passphrase_len, NULL,
                                                &out[7])},
      {"a slot of 2^32 - 1 passes, the default limits",
       kestrom_key_slots_unlock_with_passphrase(endless_set, passphrase, passphrase_len, NULL,
                                                &out[8])},
      {"another file's recovery code", kestrom_key_slots_unlock_with_recovery_code(
                                           recovery, other_code, strlen(other_code), &out[9])},
      {"a mistyped recovery code",
       kestrom_key_slots_unlock_with_recovery_code(recovery, mistyped, sizeof mistyped, &out[10])},
      {"no recovery code",
       kestrom_key_slots_unlock_with_recovery_code(recovery, NULL, 0, &out[11])},
      {"a recovery code, no recovery code slot",
       kestrom_key_slots_unlock_with_recovery_code(device, code, strlen(code), &out[12])},
      {"a wrong device key",
       kestrom_key_slots_unlock_with_device_key(device, wrong_device_key, &out[13])},
      {"a device key, no device key slot",
       kestrom_key_slots_unlock_with_device_key(recovery, device_key, &out[14])},
      {"an all-zero device key",
       kestrom_key_slots_unlock_with_device_key(device, (const uint8_t[32]){0}, &out[15])},
  };
  /* Every unlock that opens nothing gives KESTROM_ABSENT and NULL, whatever the reason: a wrong
     secret, a wrong kind, a slot over the limits, or unreadable text. The status never says which. */
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    c_test_note(cases[i].what);
    CHECK_STATUS(cases[i].status, KESTROM_ABSENT);
    CHECK(out[i] == NULL);
  }

  /* The limits are the most that may be spent: a slot at them opens. */
  c_test_note("limits equal to the slot's cost");
  uint8_t key[KESTROM_KEY_SIZE];
  known_storage_key(kBelowMinimum, key);
  /* Limits equal to the slot's cost {1, 64, 1}: a slot exactly at the limits is allowed. */
  const kestrom_passphrase_limits exact = {1, 64, 1};
  kestrom_storage_key* unlocked = NULL;
  CHECK_STATUS(kestrom_key_slots_unlock_with_passphrase(cheapest, passphrase, passphrase_len,
                                                        &exact, &unlocked),
               KESTROM_OK);
  CHECK(holds(unlocked, key));
  kestrom_key_slots_free(cheapest);
  kestrom_key_slots_free(recovery);
  kestrom_key_slots_free(device);
  kestrom_key_slots_free(huge_memory_set);
  kestrom_key_slots_free(endless_set);
}

/* Unlock limits bound an unlock in all: a slot whose work (time cost x
 * memory) would take the sum over the slots derived past max_total_work is
 * skipped. Three slots at the minimum cost, each of its own passphrase, are
 * tried in order; the per-slot limits alone bound nothing in all, as they
 * always have, and NULL is the default unlock limits. */
static void unlocks_are_bounded_in_all(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  known_storage_key(kBelowMinimum, key);
  kestrom_key_slots* set = NULL;
  REQUIRE_STATUS(kestrom_key_slots_new(key, &set), KESTROM_OK);
  /* floor is {2, 19456, 1}, as checked in costs_limits_and_sizes_match_the_header. */
  const kestrom_passphrase_cost floor = kestrom_minimum_passphrase_cost();
  const char* const passphrases[] = {"one", "two", "three"};
  for (size_t i = 0; i < 3; ++i) {
    bool added = false;
    /* Slots are appended as one, two, three and tried in that order, so opening "three" means
       deriving all three. */
    REQUIRE_STATUS(kestrom_key_slots_add_passphrase(set, key, passphrases[i],
                                                    strlen(passphrases[i]), &floor, &added),
                   KESTROM_OK);
    REQUIRE(added);
  }
  /* 2 × 19456 = 38912 per minimum-cost slot. The cast makes the product, and the multiples of it
     below, 64-bit. */
  const uint64_t slot_work = (uint64_t)floor.time_cost * floor.memory_kib;
  /* Worked bounds: at 3 × 38912 = 116736 all three open. At 116735 the third derivation would
     bring the sum to 116736, over the bound, so "three" is skipped and only two open. At 38912
     only "one" opens, and at 38911 none does. */
  const struct {
    const char* what;
    uint64_t total;
    size_t opening; /* how many of the passphrases, in order, open */
  } cases[] = {
      {"no bound in all", UINT64_MAX, 3},
      {"three slots' work", 3 * slot_work, 3},
      {"a unit short of three slots' work", 3 * slot_work - 1, 2},
      {"one slot's work", slot_work, 1},
      {"a unit short of one slot's work", slot_work - 1, 0},
  };
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    c_test_note(cases[c].what);
    /* Per-slot limits equal the floor exactly, so no slot is skipped for its own cost, and only
       max_total_work decides. */
    const kestrom_unlock_limits limits = {floor.time_cost, floor.memory_kib, floor.lanes,
                                          cases[c].total};
    for (size_t i = 0; i < 3; ++i) {
      kestrom_storage_key* unlocked = not_null();
      const kestrom_status status = kestrom_key_slots_unlock_with_passphrase_within(
          set, passphrases[i], strlen(passphrases[i]), &limits, &unlocked);
      if (i < cases[c].opening) {
        CHECK_STATUS(status, KESTROM_OK);
        CHECK(holds(unlocked, key));
      } else {
        CHECK_STATUS(status, KESTROM_ABSENT);
        CHECK(unlocked == NULL);
      }
    }
  }

  c_test_note("per-slot limits bound each slot only");
  /* These per-slot limits have no total field; with them "three" opens after all three slots are
     derived. */
  const kestrom_passphrase_limits per_slot = {floor.time_cost, floor.memory_kib, floor.lanes};
  kestrom_storage_key* unlocked = NULL;
  CHECK_STATUS(kestrom_key_slots_unlock_with_passphrase(set, TEXT("three"), &per_slot, &unlocked),
               KESTROM_OK);
  CHECK(holds(unlocked, key));

  c_test_note("the default unlock limits");
  const kestrom_unlock_limits by_default = kestrom_default_unlock_limits();
  const kestrom_passphrase_limits per_slot_default = kestrom_default_passphrase_limits();
  CHECK(by_default.max_time_cost == per_slot_default.max_time_cost &&
        by_default.max_memory_kib == per_slot_default.max_memory_kib &&
        by_default.max_lanes == per_slot_default.max_lanes);
  /* 4 × 3 × 65536 = 786432, the work of four slots at the default cost {3, 65536, 1}. Three
     minimum slots (116736) fit well within it, and so would eight (311296). */
  CHECK(by_default.max_total_work == 4 * (uint64_t)3 * 65536);
  /* Three minimum slots are well within the default bound, through NULL to both. */
  CHECK_STATUS(kestrom_key_slots_unlock_with_passphrase(set, TEXT("three"), NULL, &unlocked),
               KESTROM_OK);
  CHECK(holds(unlocked, key));
  /* NULL limits to the _within variant also mean the default unlock limits. */
  CHECK_STATUS(kestrom_key_slots_unlock_with_passphrase_within(set, TEXT("three"), NULL, &unlocked),
               KESTROM_OK);
  CHECK(holds(unlocked, key));

  c_test_note("changing and raising find their slot within the bound");
  /* 2 × 38912 = 77824: enough to reach slot 1 but not slot 2. */
  const kestrom_unlock_limits two_slots = {floor.time_cost, floor.memory_kib, floor.lanes,
                                           2 * slot_work};
  /* {3, 19456, 1}: one pass more than the floor, so it is above a floor slot's own cost. */
  const kestrom_passphrase_cost higher = {floor.time_cost + 1, floor.memory_kib, 1};
  bool changed = true;
  bool raised = true;
  /* "three" is the third slot, past the bound, so it is never derived: changed is false although
     the passphrase is right. */
  CHECK_STATUS(kestrom_key_slots_change_passphrase_within(set, TEXT("three"), TEXT("four"), &floor,
                                                          &two_slots, &changed),
               KESTROM_OK);
  CHECK(!changed);
  CHECK_STATUS(kestrom_key_slots_raise_passphrase_cost_within(set, TEXT("three"), &higher,
                                                              &two_slots, &raised),
               KESTROM_OK);
  CHECK(!raised);
  /* "two" is reached within 77824, so it is raised. Its work becomes 3 × 19456 = 58368, and
     reaching it would now cost 38912 + 58368 = 97280, over the bound. */
  CHECK_STATUS(kestrom_key_slots_raise_passphrase_cost_within(set, TEXT("two"), &higher, &two_slots,
                                                              &raised),
               KESTROM_OK);
  CHECK(raised);
  /* "one" needs only slot 0's work, so it is still found after the raise above. */
  CHECK_STATUS(kestrom_key_slots_change_passphrase_within(set, TEXT("one"), TEXT("four"), &floor,
                                                          &two_slots, &changed),
               KESTROM_OK);
  CHECK(changed);
  kestrom_key_slots_free(set);
}

/* A file that is not a key file is KESTROM_ABSENT, with no set: each row
 * says why. */
static void files_that_do_not_read_are_absent(void) {
  typedef struct bad_file {
    const char* why;
    key_file file;
  } bad_file;
  /* Thirteen rows; the REQUIRE after them checks that every entry was filled. */
  bad_file bad[13];
  size_t n = 0;
  const key_file device = known_bytes(kDeviceKey);
  const key_file largest = known_bytes(kLargest);

  /* Each row copies a whole known file and then changes one field or its length. */
  bad[n] = (bad_file){"empty", device};
  bad[n++].file.len = 0;
  bad[n] = (bad_file){"one byte short", device};
  bad[n++].file.len = device.len - 1;
  bad[n] = (bad_file){"one byte more", device};
  /* The extra byte is the zero that known_bytes left past the file, still inside the array. */
  bad[n++].file.len = device.len + 1;
  bad[n] = (bad_file){"longer than the largest file", largest};
  /* 627 bytes: the largest file plus the zero after it, one more than any key file. */
  bad[n++].file.len = KESTROM_MAX_KEY_FILE_SIZE + 1;
  bad[n] = (bad_file){"version 0", device};
  /* Byte 0 is the version. */
  bad[n++].file.bytes[0] = 0;
  bad[n] = (bad_file){"version 2", device};
  bad[n++].file.bytes[0] = 2;
  bad[n] = (bad_file){"a slot count of 0", device};
  /* Byte 33, after the version and the 32-byte key check, is the slot count. 0 and 9 fall outside
     1 to 8, and 2 declares a slot the device key file lacks. */
  bad[n++].file.bytes[33] = 0;
  bad[n] = (bad_file){"a slot count of 9", largest};
  bad[n++].file.bytes[33] = 9;
  bad[n] = (bad_file){"a slot count of 2, one slot", device};
  bad[n++].file.bytes[33] = 2;
  bad[n] = (bad_file){"kind 0", device};
  /* Byte 34 is the first slot's kind. */
  bad[n++].file.bytes[34] = 0;
  bad[n] = (bad_file){"kind 4", device};
  bad[n++].file.bytes[34] = 4;
  /* Zero passes and zero lanes make a slot unreadable, yet the file's own t = 1, 64 KiB reads:
     reading accepts costs that are below the floor for making slots. */
  bad[n++] = (bad_file){"a time cost of 0", with_cost(0, 64, 1)};
  bad[n++] = (bad_file){"no lanes", with_cost(1, 64, 0)};
  REQUIRE(n == sizeof bad / sizeof bad[0]);
  for (size_t i = 0; i < n; ++i) {
    c_test_note(bad[i].why);
    /* Each result starts as the sentinel, so the refusal must overwrite it with NULL. */
    kestrom_key_slots* set = not_null();
    CHECK_STATUS(kestrom_key_slots_from_bytes(bad[i].file.bytes, bad[i].file.len, &set),
                 KESTROM_ABSENT);
    CHECK(set == NULL);
  }

  /* Argon2id takes no fewer than 8 KiB a lane; a slot of exactly that
   * reads. */
  const struct {
    /* At 8 KiB a lane, one lane needs 8, three lanes 24 and 255 lanes 2040, so 7, 23 and 2039 are
       each one KiB short. */
    const char* why;
    uint32_t memory_kib;
    uint8_t lanes;
    kestrom_status status;
  } memory[] = {
      {"7 KiB, one lane", 7, 1, KESTROM_ABSENT},
      {"8 KiB, one lane", 8, 1, KESTROM_OK},
      {"23 KiB, three lanes", 23, 3, KESTROM_ABSENT},
      {"24 KiB, three lanes", 24, 3, KESTROM_OK},
      {"2039 KiB, 255 lanes", 2039, 255, KESTROM_ABSENT},
  };
  for (size_t i = 0; i < sizeof memory / sizeof memory[0]; ++i) {
    c_test_note(memory[i].why);
    const key_file file = with_cost(1, memory[i].memory_kib, memory[i].lanes);
    kestrom_key_slots* set = not_null();
    CHECK_STATUS(kestrom_key_slots_from_bytes(file.bytes, file.len, &set), memory[i].status);
    /* A set is made exactly when the status is KESTROM_OK, and only then freed. */
    CHECK((set != NULL) == (memory[i].status == KESTROM_OK));
    if (memory[i].status == KESTROM_OK) kestrom_key_slots_free(set);
  }
  c_test_note("no bytes at all");
  kestrom_key_slots* set = not_null();
  /* NULL with length 0 is an empty file: KESTROM_ABSENT, not INVALID_ARGUMENT. */
  CHECK_STATUS(kestrom_key_slots_from_bytes(NULL, 0, &set), KESTROM_ABSENT);
  CHECK(set == NULL);
}

/* A passphrase slot is never made below the floor, of no passphrase, or of
 * more lanes than a key file holds: KESTROM_INVALID_ARGUMENT from each
 * function that makes one, and the set as it was. */
static void passphrase_slots_below_the_floor_are_refused(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  known_storage_key(kBelowMinimum, key);
  kestrom_key_slots* set = read_known(kBelowMinimum);
  REQUIRE(set != NULL);
  const char* passphrase = kKnownFiles[kBelowMinimum].slots[0].secret;
  const size_t passphrase_len = strlen(passphrase);
  const kestrom_passphrase_cost minimum = kestrom_minimum_passphrase_cost();

  /* |rule| is what kestrom_passphrase_cost_check says of the cost: the
   * first rule it breaks. */
  const struct {
    const char* why;
    kestrom_passphrase_cost cost;
    const char* passphrase;
    size_t passphrase_len;
    /* The rows show the order of the rules: time first, then memory, then lanes. */
    kestrom_cost_rule rule;
  } bad[] = {
      {"one pass", {1, 19456, 1}, TEXT("new"), KESTROM_COST_TIME_BELOW_MINIMUM},
      {"1 KiB under the minimum memory",
       {2, 19455, 1},
       TEXT("new"),
       KESTROM_COST_MEMORY_BELOW_MINIMUM},
      {"no lanes", {2, 19456, 0}, TEXT("new"), KESTROM_COST_LANES_OUT_OF_RANGE},
      {"256 lanes", {2, 19456, 256}, TEXT("new"), KESTROM_COST_LANES_OUT_OF_RANGE},
      {"2^32 - 1 lanes", {2, 19456, 0xFFFFFFFF}, TEXT("new"), KESTROM_COST_LANES_OUT_OF_RANGE},
      {"the cheapest file's own cost: the time rule comes first",
       {1, 64, 1},
       TEXT("new"),
       KESTROM_COST_TIME_BELOW_MINIMUM},
      {"no time, no memory, no lanes: the time rule comes first",
       {0, 0, 0},
       TEXT("new"),
       KESTROM_COST_TIME_BELOW_MINIMUM},
      {"memory under the minimum and no lanes: the memory rule comes first",
       {2, 8, 0},
       TEXT("new"),
       KESTROM_COST_MEMORY_BELOW_MINIMUM},
      {"an empty passphrase", {2, 19456, 1}, TEXT(""), KESTROM_COST_USABLE},
      {"no passphrase", {2, 19456, 1}, NULL, 0, KESTROM_COST_USABLE},
  };
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    c_test_note(bad[i].why);
    /* The check reports the first rule broken: {1, 64, 1} breaks both time and memory but reports
       time, and {2, 8, 0} breaks memory and lanes but reports memory. The empty and NULL rows have
       a usable cost, so only the passphrase is at fault there. */
    CHECK(kestrom_passphrase_cost_check(&bad[i].cost) == bad[i].rule);
    bool done = true;
    /* add, change and raise each refuse the same input with KESTROM_INVALID_ARGUMENT rather than
       with a false result. */
    CHECK_STATUS(kestrom_key_slots_add_passphrase(set, key, bad[i].passphrase,
                                                  bad[i].passphrase_len, &bad[i].cost, &done),
                 KESTROM_INVALID_ARGUMENT);
    /* The old passphrase is the file's own, so only the new passphrase or cost can be at fault. */
    CHECK_STATUS(
        kestrom_key_slots_change_passphrase(set, passphrase, passphrase_len, bad[i].passphrase,
                                            bad[i].passphrase_len, &bad[i].cost, NULL, &done),
        KESTROM_INVALID_ARGUMENT);
    /* raise_passphrase_cost rewrites the slot of its own passphrase. */
    const bool raising_bad_cost = bad[i].passphrase_len > 0;
    /* For rows with a passphrase, the real slot is raised to the bad cost. For the empty and NULL
       rows, the missing passphrase is raised to the minimum, so only the passphrase is at fault. */
    CHECK_STATUS(kestrom_key_slots_raise_passphrase_cost(
                     set, raising_bad_cost ? passphrase : bad[i].passphrase,
                     raising_bad_cost ? passphrase_len : bad[i].passphrase_len,
                     raising_bad_cost ? &bad[i].cost : &minimum, NULL, &done),
                 KESTROM_INVALID_ARGUMENT);
    /* No refused call changed the set. */
    CHECK(writes_known(set, kBelowMinimum));
  }
  kestrom_key_slots_free(set);
}

/* The key check is what refuses a slot that opens to another key: from a
 * known file's parts (its key check, the slot's bytes before its seal, the
 * slot key its known answer gives) and kestrom_seal directly, the slot is
 * sealed around another storage key with the file's own associated data.
 * The cipher opens such a slot; only the key check refuses it. The same
 * construction around the file's own key gives the file's bytes. */
static void a_slot_wrapped_around_another_key_is_refused_by_the_key_check(void) {
  /* Used as associated data without its NUL: 19 characters. */
  static const char kAad[] = "kestrom/key-slot/v1";
  const struct {
    size_t file;
    const char* slot_key;
  } cases[] = {
      {kBelowMinimum, "f33ca11d4c7b819f979ec1357070863b856e4a71731c371ce7741f58f1a5838e"},
      {kRecoveryCode, "1dc22eddc92713f83c3121fe49122e5415d587d3e47a5d90e5da7f41426ca42e"},
      {kDeviceKey, "5c298fa570d9ea8f9d9e1fb8d596e33bda8041cf4ec320ea5a75f38fb5e0b56d"},
  };
  /* 34: the version, the 32-byte key check and the count come before the first slot. */
  const size_t slot_at = 1 + 32 + 1;
  uint8_t other_key[KESTROM_KEY_SIZE];
  fill_key(other_key, 0x3C);
  /* The own-key seal below reproduces the file's bytes with this nonce, which shows it is the one
     the slot's seal uses. */
  const uint8_t nonce[KESTROM_NONCE_SIZE] = {0};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const known_file* known = &kKnownFiles[cases[i].file];
    c_test_note(known->name);
    key_file file = known_bytes(cases[i].file);
    const bool passphrase = known->slots[0].kind == KESTROM_SLOT_PASSPHRASE;
    /* The seal follows the kind byte and the 16-byte salt, plus 9 cost bytes for a passphrase
       slot. It starts at 34 + 17 = 51 for the recovery code and device key files, and at 34 + 26 =
       60 for the passphrase file. */
    const size_t sealed_at = slot_at + 1 + 16 + (passphrase ? 9 : 0);
    /* A one-slot file ends with the seal: the sealed storage key and its tag, 48 bytes. */
    REQUIRE(file.len == sealed_at + 48);

    /* Sized for the longest case, a passphrase slot, whose associated data includes the 9 cost
       bytes. */
    uint8_t aad[sizeof kAad - 1 + 32 + 1 + 16 + 9];
    size_t aad_len = 0;
    /* The associated data is the label, then the key check (bytes 1 to 32), then the slot's bytes
       before its seal. */
    memcpy(aad, kAad, sizeof kAad - 1);
    aad_len += sizeof kAad - 1;
    memcpy(aad + aad_len, file.bytes + 1, 32);
    aad_len += 32;
    memcpy(aad + aad_len, file.bytes + slot_at, sealed_at - slot_at);
    aad_len += sealed_at - slot_at;
    uint8_t slot_key[KESTROM_KEY_SIZE];
    hex_decode(cases[i].slot_key, slot_key, sizeof slot_key);
    uint8_t own_key[KESTROM_KEY_SIZE];
    known_storage_key(cases[i].file, own_key);

    uint8_t sealed[KESTROM_KEY_SIZE + KESTROM_TAG_SIZE];
    size_t sealed_len = 0;
    REQUIRE_STATUS(kestrom_seal(slot_key, nonce, aad, aad_len, own_key, sizeof own_key, sealed,
                                sizeof sealed, &sealed_len),
                   KESTROM_OK);
    /* With the file's own key the construction must give the file's seal exactly. This shows the
       associated data and nonce are right, so the refusal below comes from the key check and not
       from a wrong construction. */
    CHECK_BYTES(sealed, sealed_len, file.bytes + sealed_at, file.len - sealed_at);

    REQUIRE_STATUS(kestrom_seal(slot_key, nonce, aad, aad_len, other_key, sizeof other_key, sealed,
                                sizeof sealed, &sealed_len),
                   KESTROM_OK);
    uint8_t opened[KESTROM_KEY_SIZE];
    size_t opened_len = 0;
    /* The cipher alone accepts the substituted seal. */
    CHECK_STATUS(kestrom_open(slot_key, nonce, aad, aad_len, sealed, sealed_len, opened,
                              sizeof opened, &opened_len),
                 KESTROM_OK);
    memcpy(file.bytes + sealed_at, sealed, sealed_len);

    kestrom_key_slots* set = NULL;
    /* The file with the substituted seal still reads. */
    REQUIRE_STATUS(kestrom_key_slots_from_bytes(file.bytes, file.len, &set), KESTROM_OK);
    kestrom_storage_key* key = NULL;
    const known_slot* slot = &known->slots[0];
    kestrom_status status;
    if (slot->kind == KESTROM_SLOT_PASSPHRASE) {
      status = kestrom_key_slots_unlock_with_passphrase(set, slot->secret, strlen(slot->secret),
                                                        NULL, &key);
    } else if (slot->kind == KESTROM_SLOT_RECOVERY_CODE) {
      status = kestrom_key_slots_unlock_with_recovery_code(set, slot->secret, strlen(slot->secret),
                                                           &key);
    } else {
      uint8_t device[KESTROM_DEVICE_KEY_SIZE];
      hex_decode(slot->secret, device, sizeof device);
      status = kestrom_key_slots_unlock_with_device_key(set, device, &key);
    }
    /* Only the key check is left to refuse the slot, and it must. */
    CHECK_STATUS(status, KESTROM_ABSENT);
    CHECK(key == NULL);
    kestrom_key_slots_free(set);
  }
  c_test_note(NULL);
}

/* The costs a slot is made at pass the check, and each rule has a text of
 * its own, which names it. */
static void each_cost_rule_has_a_text_of_its_own(void) {
  const kestrom_passphrase_cost minimum = kestrom_minimum_passphrase_cost();
  const kestrom_passphrase_cost usual = kestrom_default_passphrase_cost();
  /* 255 lanes × 8 KiB = 2040 KiB, within 19456 KiB, so the widest lane count is usable. */
  const kestrom_passphrase_cost wide = {2, 19456, 255};
  /* A NULL cost is reported as KESTROM_COST_USABLE. */
  CHECK(kestrom_passphrase_cost_check(NULL) == KESTROM_COST_USABLE);
  CHECK(kestrom_passphrase_cost_check(&minimum) == KESTROM_COST_USABLE);
  CHECK(kestrom_passphrase_cost_check(&usual) == KESTROM_COST_USABLE);
  CHECK(kestrom_passphrase_cost_check(&wide) == KESTROM_COST_USABLE);

  const struct {
    kestrom_cost_rule rule;
    const char* text;
  } rules[] = {
      {KESTROM_COST_USABLE, "the cost may be used"},
      {KESTROM_COST_TIME_BELOW_MINIMUM, "the time cost is below the minimum"},
      {KESTROM_COST_MEMORY_BELOW_MINIMUM, "the memory cost is below the minimum"},
      {KESTROM_COST_LANES_OUT_OF_RANGE, "the lanes are outside 1 to 255"},
      {KESTROM_COST_MEMORY_BELOW_LANES, "the memory cost is under 8 KiB a lane"},
  };
  for (size_t i = 0; i < sizeof rules / sizeof rules[0]; ++i) {
    c_test_note(rules[i].text);
    /* REQUIRE comes first because strcmp on a NULL text is undefined. */
    REQUIRE(kestrom_cost_rule_text(rules[i].rule) != NULL);
    CHECK(strcmp(kestrom_cost_rule_text(rules[i].rule), rules[i].text) == 0);
  }
  c_test_note(NULL);
  /* Values outside the enum, negative ones included, all give "unknown rule". */
  const int unknown[] = {5, 100, -1};
  for (size_t i = 0; i < sizeof unknown / sizeof unknown[0]; ++i) {
    CHECK(strcmp(kestrom_cost_rule_text((kestrom_cost_rule)unknown[i]), "unknown rule") == 0);
  }
}

static void key_slots_null_arguments_are_refused(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  known_storage_key(kThreeSlots, key);
  kestrom_key_slots* set = read_known(kThreeSlots);
  REQUIRE(set != NULL);
  const key_file file = known_bytes(kThreeSlots);
  const known_file* known = &kKnownFiles[kThreeSlots];
  uint8_t device_key[KESTROM_DEVICE_KEY_SIZE];
  hex_decode(known->slots[0].secret, device_key, sizeof device_key);
  const char* code = known->slots[1].secret;
  const kestrom_passphrase_cost minimum = kestrom_minimum_passphrase_cost();

  uint8_t out[KESTROM_MAX_KEY_FILE_SIZE];
  memset(out, UNTOUCHED, sizeof out);
  char code_out[KESTROM_RECOVERY_CODE_LENGTH];
  memset(code_out, UNTOUCHED, sizeof code_out);
  size_t out_len = 0;
  size_t size = 0;
  bool flag = false;
  kestrom_slot_info info;
  kestrom_storage_key* storage_key = NULL;
  /* A real handle, so the copy_bytes call with a NULL out has a valid key. */
  REQUIRE_STATUS(kestrom_storage_key_from_bytes(key, &storage_key), KESTROM_OK);
  kestrom_storage_key* keys[7];
  /* Sentinels that each refused call must overwrite with NULL. */
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) keys[i] = not_null();
  kestrom_key_slots* sets[2] = {not_null(), not_null()};
  /* Each row gives one NULL address, a NULL data pointer with a nonzero length, or an out-of-range
     slot index. A NULL pointer with length 0 is instead read as empty elsewhere. */
  const struct {
    const char* what;
    kestrom_status status;
  } cases[] = {
      {"storage_key_generate: null result", kestrom_storage_key_generate(NULL)},
      {"storage_key_from_bytes: null bytes", kestrom_storage_key_from_bytes(NULL, &keys[0])},
      {"storage_key_from_bytes: null result", kestrom_storage_key_from_bytes(key, NULL)},
      {"storage_key_copy_bytes: null key", kestrom_storage_key_copy_bytes(NULL, out)},
      {"storage_key_copy_bytes: null out", kestrom_storage_key_copy_bytes(storage_key, NULL)},
      {"is_valid_recovery_code: null code of 69 bytes",
       kestrom_is_valid_recovery_code(NULL, KESTROM_RECOVERY_CODE_LENGTH, &flag)},
      {"is_valid_recovery_code: null result",
       kestrom_is_valid_recovery_code(code, KESTROM_RECOVERY_CODE_LENGTH, NULL)},
      {"new: null storage key", kestrom_key_slots_new(NULL, &sets[0])},
      {"new: null result", kestrom_key_slots_new(key, NULL)},
      {"from_bytes: null file of its length",
       kestrom_key_slots_from_bytes(NULL, file.len, &sets[1])},
      {"from_bytes: null result", kestrom_key_slots_from_bytes(file.bytes, file.len, NULL)},
      {"add_passphrase: null set",
       kestrom_key_slots_add_passphrase(NULL, key, TEXT("new"), &minimum, &flag)},
      {"add_passphrase: null storage key",
       kestrom_key_slots_add_passphrase(set, NULL, TEXT("new"), &minimum, &flag)},
      {"add_passphrase: null passphrase of 3 bytes",
       kestrom_key_slots_add_passphrase(set, key, NULL, 3, &minimum, &flag)},
      {"add_passphrase: null result",
       kestrom_key_slots_add_passphrase(set, key, TEXT("new"), &minimum, NULL)},
      {"add_recovery_code: null set",
       kestrom_key_slots_add_recovery_code(NULL, key, code_out, sizeof code_out, &out_len, &flag)},
      {"add_recovery_code: null storage key",
       kestrom_key_slots_add_recovery_code(set, NULL, code_out, sizeof code_out, &out_len, &flag)},
      {"add_recovery_code: null code of 69 bytes",
       kestrom_key_slots_add_recovery_code(set, key, NULL, sizeof code_out, &out_len, &flag)},
      {"add_recovery_code: null code_len",
       kestrom_key_slots_add_recovery_code(set, key, code_out, sizeof code_out, NULL, &flag)},
      {"add_recovery_code: null result",
       kestrom_key_slots_add_recovery_code(set, key, code_out, sizeof code_out, &out_len, NULL)},
      {"add_device_key: null set", kestrom_key_slots_add_device_key(NULL, key, device_key, &flag)},
      {"add_device_key: null storage key",
       kestrom_key_slots_add_device_key(set, NULL, device_key, &flag)},
      {"add_device_key: null device key", kestrom_key_slots_add_device_key(set, key, NULL, &flag)},
      {"add_device_key: null result", kestrom_key_slots_add_device_key(set, key, device_key, NULL)},
      {"remove: null set", kestrom_key_slots_remove(NULL, 0, &flag)},
      {"remove: null result", kestrom_key_slots_remove(set, 0, NULL)},
      {"count: null set", kestrom_key_slots_count(NULL, &size)},
      {"count: null result", kestrom_key_slots_count(set, NULL)},
      {"slot: null set", kestrom_key_slots_slot(NULL, 0, &info)},
      {"slot: null out", kestrom_key_slots_slot(set, 0, NULL)},
      {"slot: index out of range", kestrom_key_slots_slot(set, 3, &info)},
      {"slot: index SIZE_MAX", kestrom_key_slots_slot(set, SIZE_MAX, &info)},
      {"file_size: null set", kestrom_key_slots_file_size(NULL, &size)},
      {"file_size: null result", kestrom_key_slots_file_size(set, NULL)},
      {"to_bytes: null set", kestrom_key_slots_to_bytes(NULL, out, sizeof out, &out_len)},
      {"to_bytes: null out of 626 bytes",
       kestrom_key_slots_to_bytes(set, NULL, sizeof out, &out_len)},
      {"to_bytes: null out_len", kestrom_key_slots_to_bytes(set, out, sizeof out, NULL)},
      {"unlock_with_passphrase: null set",
       kestrom_key_slots_unlock_with_passphrase(NULL, TEXT("p"), NULL, &keys[1])},
      {"unlock_with_passphrase: null passphrase of 3 bytes",
       kestrom_key_slots_unlock_with_passphrase(set, NULL, 3, NULL, &keys[2])},
      {"unlock_with_passphrase: null result",
       kestrom_key_slots_unlock_with_passphrase(set, TEXT("p"), NULL, NULL)},
      {"unlock_with_recovery_code: null set",
       kestrom_key_slots_unlock_with_recovery_code(NULL, code, strlen(code), &keys[3])},
      {"unlock_with_recovery_code: null code of 69 bytes",
       kestrom_key_slots_unlock_with_recovery_code(set, NULL, strlen(code), &keys[4])},
      {"unlock_with_recovery_code: null result",
       kestrom_key_slots_unlock_with_recovery_code(set, code, strlen(code), NULL)},
      {"unlock_with_device_key: null set",
       kestrom_key_slots_unlock_with_device_key(NULL, device_key, &keys[5])},
      {"unlock_with_device_key: null device key",
       kestrom_key_slots_unlock_with_device_key(set, NULL, &keys[6])},
      {"unlock_with_device_key: null result",
       kestrom_key_slots_unlock_with_device_key(set, device_key, NULL)},
      {"change_passphrase: null set",
       kestrom_key_slots_change_passphrase(NULL, TEXT("old"), TEXT("new"), &minimum, NULL, &flag)},
      {"change_passphrase: null old passphrase of 3 bytes",
       kestrom_key_slots_change_passphrase(set, NULL, 3, TEXT("new"), &minimum, NULL, &flag)},
      {"change_passphrase: null new passphrase of 3 bytes",
       kestrom_key_slots_change_passphrase(set, TEXT("old"), NULL, 3, &minimum, NULL, &flag)},
      {"change_passphrase: null result",
       kestrom_key_slots_change_passphrase(set, TEXT("old"), TEXT("new"), &minimum, NULL, NULL)},
      {"raise_passphrase_cost: null set",
       kestrom_key_slots_raise_passphrase_cost(NULL, TEXT("p"), &minimum, NULL, &flag)},
      {"raise_passphrase_cost: null passphrase of 3 bytes",
       kestrom_key_slots_raise_passphrase_cost(set, NULL, 3, &minimum, NULL, &flag)},
      {"raise_passphrase_cost: null result",
       kestrom_key_slots_raise_passphrase_cost(set, TEXT("p"), &minimum, NULL, NULL)},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    c_test_note(cases[i].what);
    CHECK_STATUS(cases[i].status, KESTROM_INVALID_ARGUMENT);
  }
  c_test_note(NULL);
  /* Nothing was made, written or changed. */
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) CHECK(keys[i] == NULL);
  CHECK(sets[0] == NULL && sets[1] == NULL);
  /* No byte of either output buffer was written. */
  CHECK(all_bytes(out, sizeof out, UNTOUCHED));
  CHECK(all_bytes((const uint8_t*)code_out, sizeof code_out, UNTOUCHED));
  /* The set still writes its known file. */
  CHECK(writes_known(set, kThreeSlots));

  /* kestrom_storage_key_bytes answers NULL with NULL, and both free functions accept NULL. */
  CHECK(kestrom_storage_key_bytes(NULL) == NULL);
  kestrom_storage_key_free(NULL);
  kestrom_key_slots_free(NULL);
  kestrom_storage_key_free(storage_key);
  kestrom_key_slots_free(set);
}

/* The recovery code's text reads in every form a user may type it, and in
 * no other; the unlock reads it the same way. The code is the known-answer
 * file's. */
static void recovery_code_text_reads_as_typed(void) {
  const struct {
    const char* why;
    const char* text;
    /* text_len comes from TEXT, so the NUL in the "NUL for a dash" row counts as a character,
       where strlen would stop. The non-ASCII literal is split after \xa9 because a hex escape
       takes every hex digit that follows, and E and 8 are hex digits. */
    size_t text_len;
    bool valid;
  } texts[] = {
      {"as shown", TEXT("0461-E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M682"),
       true},
      {"lower case", TEXT("0461-e8hd-711m-wpb4-dxx8-b44v-mtrv-shyj-vqmf-7zg9-2gfj-mda0-9dba-m682"),
       true},
      {"O and o for 0",
       TEXT("O461-E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDAo-9DBA-M682"), true},
      {"L, I and l for 1",
       TEXT("046L-E8HD-7IlM-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M682"), true},
      {"spaces for dashes",
       TEXT("0461 E8HD 711M WPB4 DXX8 B44V MTRV SHYJ VQMF 7ZG9 2GFJ MDA0 9DBA M682"), true},
      {"no separators", TEXT("0461E8HD711MWPB4DXX8B44VMTRVSHYJVQMF7ZG92GFJMDA09DBAM682"), true},
      {"separators anywhere",
       TEXT(" -0461E8--HD711MWPB4DXX8B44VMTRVSH - YJVQMF7ZG92GFJMDA09DBAM682  "), true},
      {"one symbol changed",
       TEXT("1461-E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M682"), false},
      {"55 symbols", TEXT("0461-E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M68"),
       false},
      {"57 symbols", TEXT("0461-E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M6820"),
       false},
      {"a U, which is no symbol",
       TEXT("0461-E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M68U"), false},
      {"an asterisk for a dash",
       TEXT("0461*E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M682"), false},
      {"a tab for a dash",
       TEXT("0461\tE8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M682"), false},
      {"a NUL for a dash",
       TEXT("0461\0E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M682"), false},
      {"a non-ASCII letter for a dash",
       TEXT("0461\xc3\xa9"
            "E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M682"),
       false},
      {"empty", TEXT(""), false},
      {"null and empty", NULL, 0, false},
  };
  uint8_t key[KESTROM_KEY_SIZE];
  known_storage_key(kRecoveryCode, key);
  kestrom_key_slots* set = read_known(kRecoveryCode);
  REQUIRE(set != NULL);
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
    c_test_note(texts[i].why);
    /* valid starts as the opposite of the expected answer, so the call must write it. */
    bool valid = !texts[i].valid;
    CHECK_STATUS(kestrom_is_valid_recovery_code(texts[i].text, texts[i].text_len, &valid),
                 KESTROM_OK);
    CHECK(valid == texts[i].valid);
    kestrom_storage_key* unlocked = not_null();
    /* The unlock must agree with the validity check: each accepted form opens to the same key, and
       each rejected text gives KESTROM_ABSENT with NULL. */
    CHECK_STATUS(kestrom_key_slots_unlock_with_recovery_code(set, texts[i].text, texts[i].text_len,
                                                             &unlocked),
                 texts[i].valid ? KESTROM_OK : KESTROM_ABSENT);
    if (texts[i].valid) {
      CHECK(holds(unlocked, key));
    } else {
      CHECK(unlocked == NULL);
    }
  }
  kestrom_key_slots_free(set);
}

/* The storage key handle: made from the random source or from the caller's
 * bytes, of which it keeps its own copy; its bytes stay in one place for as
 * long as it lives. */
static void storage_key_handle_keeps_its_own_copy(void) {
  kestrom_storage_key* first = NULL;
  kestrom_storage_key* second = NULL;
  REQUIRE_STATUS(kestrom_storage_key_generate(&first), KESTROM_OK);
  REQUIRE_STATUS(kestrom_storage_key_generate(&second), KESTROM_OK);
  REQUIRE(first != NULL && second != NULL);
  const uint8_t* bytes = kestrom_storage_key_bytes(first);
  REQUIRE(bytes != NULL);
  /* The same pointer on every call: the bytes do not move while the handle lives. */
  CHECK(kestrom_storage_key_bytes(first) == bytes);
  /* Two generated keys differ. */
  CHECK(memcmp(bytes, kestrom_storage_key_bytes(second), KESTROM_KEY_SIZE) != 0);
  uint8_t copy[KESTROM_KEY_SIZE + 1];
  memset(copy, UNTOUCHED, sizeof copy);
  CHECK_STATUS(kestrom_storage_key_copy_bytes(first, copy), KESTROM_OK);
  CHECK_BYTES(copy, KESTROM_KEY_SIZE, bytes, KESTROM_KEY_SIZE);
  /* Exactly 32 bytes are copied; the 33rd stays UNTOUCHED. */
  CHECK(copy[KESTROM_KEY_SIZE] == UNTOUCHED);

  uint8_t mine[KESTROM_KEY_SIZE];
  fill_key(mine, 0x5A);
  kestrom_storage_key* adopted = not_null();
  REQUIRE_STATUS(kestrom_storage_key_from_bytes(mine, &adopted), KESTROM_OK);
  REQUIRE(adopted != NULL);
  const uint8_t* adopted_bytes = kestrom_storage_key_bytes(adopted);
  /* The handle's bytes are not the caller's array. */
  CHECK(adopted_bytes != mine);
  /* Clearing the caller's array afterwards leaves the handle's copy unchanged. */
  fill_key(mine, 0x00);
  uint8_t expected[KESTROM_KEY_SIZE];
  fill_key(expected, 0x5A);
  CHECK_BYTES(adopted_bytes, KESTROM_KEY_SIZE, expected, sizeof expected);
  CHECK(kestrom_storage_key_bytes(adopted) == adopted_bytes);
  kestrom_storage_key_free(first);
  kestrom_storage_key_free(second);
  kestrom_storage_key_free(adopted);
  kestrom_storage_key_free(NULL);
}

/* The costs and limits are those the header states, the size functions
 * give what the macros say, and a cost is below another when it spends
 * less time or less memory, whatever its lanes. */
static void costs_limits_and_sizes_match_the_header(void) {
  const kestrom_passphrase_cost by_default = kestrom_default_passphrase_cost();
  const kestrom_passphrase_cost minimum = kestrom_minimum_passphrase_cost();
  const kestrom_passphrase_limits limits = kestrom_default_passphrase_limits();
  CHECK(same_cost(by_default, (kestrom_passphrase_cost){3, 65536, 1}));
  CHECK(same_cost(minimum, (kestrom_passphrase_cost){2, 19456, 1}));
  /* 12 passes, 262144 KiB (256 MiB) and 8 lanes. */
  CHECK(limits.max_time_cost == 12 && limits.max_memory_kib == 262144 && limits.max_lanes == 8);
  CHECK(kestrom_max_key_file_size() == KESTROM_MAX_KEY_FILE_SIZE);
  CHECK(kestrom_recovery_code_length() == KESTROM_RECOVERY_CODE_LENGTH);
  /* A header, then the shortest slot, or eight of the longest. */
  CHECK(KESTROM_MIN_KEY_FILE_SIZE == 34 + 65);
  /* 34 + 8 × 74 = 626 bytes. */
  CHECK(KESTROM_MAX_KEY_FILE_SIZE == 34 + KESTROM_MAX_SLOTS * 74);

  /* A cost is below another when it has less time or less memory, whatever the other field; lanes
     are ignored, so {3, 65536, 4} is not below the default. */
  const struct {
    const char* why;
    kestrom_passphrase_cost cost;
    bool below;
  } costs[] = {
      {"the minimum", {2, 19456, 1}, true},
      {"the default", {3, 65536, 1}, false},
      {"less time", {2, 65536, 1}, true},
      {"less memory", {3, 65535, 1}, true},
      {"less time, more memory", {2, 131072, 1}, true},
      {"more time, less memory", {4, 32768, 1}, true},
      {"more of both", {4, 131072, 1}, false},
      {"more lanes", {3, 65536, 4}, false},
  };
  for (size_t i = 0; i < sizeof costs / sizeof costs[0]; ++i) {
    c_test_note(costs[i].why);
    CHECK(kestrom_passphrase_cost_is_below(&costs[i].cost, &by_default) == costs[i].below);
  }
  c_test_note(NULL);
  /* NULL on either side gives false. */
  CHECK(!kestrom_passphrase_cost_is_below(NULL, &by_default));
  CHECK(!kestrom_passphrase_cost_is_below(&minimum, NULL));
  CHECK(!kestrom_passphrase_cost_is_below(NULL, NULL));
}

/* The suite's case table: each row names a case as "key_slots." plus its function and gives the
   function that runs it. */
const c_test_case key_slots_cases[] = {
    {"key_slots.known_answer_files_read_back_and_open", known_answer_files_read_back_and_open,
     C_TEST_PLAIN},
    {"key_slots.a_new_set_round_trips", a_new_set_round_trips, C_TEST_PLAIN},
    {"key_slots.to_bytes_takes_its_exact_size_and_no_less",
     to_bytes_takes_its_exact_size_and_no_less, C_TEST_PLAIN},
    {"key_slots.add_recovery_code_takes_its_exact_size_and_no_less",
     add_recovery_code_takes_its_exact_size_and_no_less, C_TEST_PLAIN},
    {"key_slots.refusals_are_results_and_change_nothing", refusals_are_results_and_change_nothing,
     C_TEST_PLAIN},
    {"key_slots.changing_and_raising_a_passphrase", changing_and_raising_a_passphrase,
     C_TEST_PLAIN},
    {"key_slots.unlocks_that_open_nothing_are_absent", unlocks_that_open_nothing_are_absent,
     C_TEST_PLAIN},
    {"key_slots.files_that_do_not_read_are_absent", files_that_do_not_read_are_absent,
     C_TEST_PLAIN},
    {"key_slots.passphrase_slots_below_the_floor_are_refused",
     passphrase_slots_below_the_floor_are_refused, C_TEST_PLAIN},
    {"key_slots.each_cost_rule_has_a_text_of_its_own", each_cost_rule_has_a_text_of_its_own,
     C_TEST_PLAIN},
    {"key_slots.a_slot_wrapped_around_another_key_is_refused_by_the_key_check",
     a_slot_wrapped_around_another_key_is_refused_by_the_key_check, C_TEST_PLAIN},
    {"key_slots.null_arguments_are_refused", key_slots_null_arguments_are_refused, C_TEST_PLAIN},
    {"key_slots.recovery_code_text_reads_as_typed", recovery_code_text_reads_as_typed,
     C_TEST_PLAIN},
    {"key_slots.storage_key_handle_keeps_its_own_copy", storage_key_handle_keeps_its_own_copy,
     C_TEST_PLAIN},
    {"key_slots.unlocks_are_bounded_in_all", unlocks_are_bounded_in_all, C_TEST_PLAIN},
    {"key_slots.costs_limits_and_sizes_match_the_header", costs_limits_and_sizes_match_the_header,
     C_TEST_PLAIN},
};
/* Counted from the array, so adding a row needs no other change. */
const size_t key_slots_case_count = sizeof key_slots_cases / sizeof key_slots_cases[0];
