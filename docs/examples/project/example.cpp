// The program around README.md's C++ examples: what they leave to the
// application (its storage key, its peers, its keystore, its files), then
// each example in a function of its own, run in the README's order from a
// folder of the test's own.
#include <kestrom_core/kestrom_core.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

using namespace kestrom;

// The application's 32-byte key, which it keeps in the platform's keystore.
Bytes32 app_storage_key() {
  Bytes32 key{};
  key.fill(0x5a);
  return key;
}
const Bytes32 key = app_storage_key();

// A peer, alice: her public key, the one she has after reinstalling, and the
// roots agreed with her.
const Bytes32 alice_key = identity::Identity::generate().public_key();
const Bytes32 alice_new_key = identity::Identity::generate().public_key();
const Bytes32 shared_root{1, 2, 3};
const Bytes32 new_root{4, 5, 6};

const ByteView text = as_bytes("a note to keep");

// The user's passphrase, and the device key that the keystore holds.
const std::string_view passphrase = "correct horse battery staple";
const Bytes32 device_key = [] {
  Bytes32 bytes{};
  bytes.fill(0xd3);
  return bytes;
}();
const Bytes32 device_key_from_keystore = device_key;

void show_once(std::string_view recovery_code) {
  std::printf("the recovery code, shown once: %.*s\n", static_cast<int>(recovery_code.size()),
              recovery_code.data());
}

// Files of the test's folder (examples/storage_example.cpp writes them crash-safely).
void write_crash_safely(const std::string& name, const Bytes& blob) {
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
}
Bytes read(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// @examples

}  // namespace

int main() {
  write_crash_safely("photo.jpg", Bytes(100'000, 0x42));
  for (const readme_example& example : readme_examples) {
    std::printf("example: %s\n", example.place);
    std::fflush(stdout);
    try {
      example.run();
    } catch (const std::exception& error) {
      std::printf("%s: threw %s\n", example.place, error.what());
      return 1;
    }
  }
  return 0;
}
