// Keeps an application's blobs as files in one folder: each written
// crash-safely, and all of them moved from one storage key to another, as a
// rotation that a crash may stop and a later run resumes. Works in a
// temporary folder that it makes and removes, and writes nowhere else.
#include <fcntl.h>
#include <unistd.h>

#include <kestrom_core/kestrom_core.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using namespace kestrom;

// The label of the application's own records, here notes.
constexpr std::string_view kNoteLabel = "example/note-at-rest/v1";

// os_error is the error of the system call |what| that just failed: |error|,
// errno unless it was saved before something else could change it.
std::system_error os_error(const std::string& what, int error = errno) {
  return {error, std::generic_category(), what};
}

// Folder holds the blobs, one file each, in a folder it keeps open so that
// it can sync the folder itself. One writer at a time: the application
// serialises its writes to a folder.
class Folder {
 public:
  explicit Folder(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw os_error("open folder " + path);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&&) = delete;
  Folder& operator=(Folder&&) = delete;
  ~Folder() {
    if (::close(fd_) != 0) std::perror("close folder");
  }

  // write stores |blob| as |name| so that a crash at any moment leaves
  // either the previous blob or the new one under |name|, never a part of
  // one: the blob goes to a temporary file in the same folder (a rename is
  // atomic only within one file system), reaches the disk (fsync), is renamed
  // over |name| in one step, and the folder, which holds the name, reaches
  // the disk too. On an error the temporary file is removed and |name| keeps
  // what it had. A temporary file that a crash left behind is emptied by the
  // next write of |name|.
  void write(const std::string& name, ByteView blob) {
    const std::string temporary = "." + name + ".tmp";
    const int fd = ::openat(fd_, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw os_error("create " + temporary);
    try {
      write_all(fd, blob, temporary);
      if (::fsync(fd) != 0) throw os_error("fsync " + temporary);
    } catch (...) {
      (void)::close(fd);  // the write failed already; this error adds nothing
      remove(temporary);
      throw;
    }
    if (::close(fd) != 0) fail_removing(temporary, "close " + temporary);
    if (::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) {
      fail_removing(temporary, "rename " + temporary + " to " + name);
    }
    if (::fsync(fd_) != 0) throw os_error("fsync the folder after renaming to " + name);
  }

  // read gives the blob stored as |name|, or nullopt when there is none.
  [[nodiscard]] std::optional<Bytes> read(const std::string& name) const {
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return std::nullopt;
      throw os_error("open " + name);
    }
    Bytes blob;
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        const int error = errno;
        (void)::close(fd);  // the read failed already; this error adds nothing
        throw os_error("read " + name, error);
      }
      if (got == 0) break;
      blob.insert(blob.end(), buffer.begin(), buffer.begin() + got);
    }
    if (::close(fd) != 0) throw os_error("close " + name);
    return blob;
  }

 private:
  // write_all writes all of |bytes| to |fd|, however many calls it takes.
  static void write_all(int fd, ByteView bytes, const std::string& name) {
    while (!bytes.empty()) {
      const ssize_t put = ::write(fd, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw os_error("write " + name);
      if (put == 0) throw std::system_error(EIO, std::generic_category(), "write " + name);
      bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
  }

  // remove removes a temporary file after a failed write, as far as it can:
  // one that stays is never read, and the next write of its blob empties it.
  void remove(const std::string& temporary) const noexcept {
    (void)::unlinkat(fd_, temporary.c_str(), 0);
  }

  // fail_removing throws the error of the call that just failed, |what|,
  // after removing |temporary|.
  [[noreturn]] void fail_removing(const std::string& temporary, const std::string& what) const {
    const int error = errno;
    remove(temporary);
    throw os_error(what, error);
  }

  int fd_;
};

// TemporaryFolder makes a new, empty folder in the system's temporary
// directory, and removes it with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder() : path_((std::filesystem::temp_directory_path() / "kestrom-XXXXXX").string()) {
    if (::mkdtemp(path_.data()) == nullptr) throw os_error("mkdtemp " + path_);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  TemporaryFolder(TemporaryFolder&&) = delete;
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  ~TemporaryFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (error) {
      (void)std::fprintf(stderr, "remove %s: %s\n", path_.c_str(), error.message().c_str());
    }
  }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// The kinds of blob the application keeps, and the file each is kept in.
enum class Kind { kIdentity, kContacts, kNote };
struct Stored {
  Kind kind;
  std::string file;
};

// Wiped wipes a plaintext the library handed over when it goes out of scope:
// what open_at_rest returns is the caller's to wipe.
class Wiped {
 public:
  explicit Wiped(Bytes& bytes) noexcept : bytes_(bytes) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  Wiped(Wiped&&) = delete;
  Wiped& operator=(Wiped&&) = delete;
  ~Wiped() { secure_wipe(bytes_.data(), bytes_.size()); }

 private:
  Bytes& bytes_;
};

// opens tells whether |blob| opens under |key| as a blob of |kind|. The
// blobs carry no key id: trying a key is how to tell, and a wrong key fails
// at the tag, after one key derivation.
bool opens(Kind kind, KeyView key, ByteView blob) {
  switch (kind) {
    case Kind::kIdentity:
      return identity::Identity::from_encrypted(key, blob).has_value();
    case Kind::kContacts:
      return contacts::Contacts::from_encrypted(key, blob).has_value();
    case Kind::kNote: {
      std::optional<Bytes> text = crypto::open_at_rest(key, as_bytes(kNoteLabel), blob);
      if (!text) return false;
      const Wiped wiped(*text);
      return true;
    }
  }
  return false;
}

// reseal opens |blob| under |from| and seals what it holds under |to|;
// nullopt when it does not open under |from|.
std::optional<Bytes> reseal(Kind kind, KeyView from, KeyView to, ByteView blob) {
  switch (kind) {
    case Kind::kIdentity: {
      const std::optional<identity::Identity> me = identity::Identity::from_encrypted(from, blob);
      if (!me) return std::nullopt;
      return me->to_encrypted(to);
    }
    case Kind::kContacts: {
      const std::optional<contacts::Contacts> book = contacts::Contacts::from_encrypted(from, blob);
      if (!book) return std::nullopt;
      return book->to_encrypted(to);
    }
    case Kind::kNote: {
      std::optional<Bytes> text = crypto::open_at_rest(from, as_bytes(kNoteLabel), blob);
      if (!text) return std::nullopt;
      const Wiped wiped(*text);
      return crypto::seal_at_rest(to, as_bytes(kNoteLabel), *text);
    }
  }
  return std::nullopt;
}

// rotate moves |blobs| from |old_key| to |new_key|, one at a time; both keys
// stay in the keystore until it has returned for every blob. A blob is only
// ever replaced whole, so each one is under either key: one that opens under
// the new key is done already (a run that a crash stopped got to it), and one
// that opens under the old key is resealed and written. Run again after a
// crash, it carries on where it stopped. Returns how many blobs it rewrote;
// throws when a blob opens under neither key.
std::size_t rotate(Folder& folder, const std::vector<Stored>& blobs, KeyView old_key,
                   KeyView new_key) {
  std::size_t rewritten = 0;
  for (const Stored& stored : blobs) {
    const std::optional<Bytes> blob = folder.read(stored.file);
    if (!blob || opens(stored.kind, new_key, *blob)) continue;
    const std::optional<Bytes> resealed = reseal(stored.kind, old_key, new_key, *blob);
    if (!resealed) throw std::runtime_error(stored.file + " opens under neither key");
    folder.write(stored.file, *resealed);
    ++rewritten;
  }
  return rewritten;
}

// key_from_keystore stands in for the platform's keystore: a key of 32
// bytes of |fill|, written straight into its wiping holder.
SecretArray<32> key_from_keystore(std::uint8_t fill) {
  SecretArray<32> key;
  std::ranges::fill(key.span(), fill);
  return key;
}

// run writes three blobs, rotates their key through a crash, and checks what
// it reads back; it throws on any failure.
void run() {
  // The storage keys come from the platform's keystore, never from the
  // source; they are the caller's to wipe, so they live in SecretArrays,
  // which lend themselves to every call as a KeyView.
  const SecretArray<32> old_key = key_from_keystore(0x42);
  const SecretArray<32> new_key = key_from_keystore(0x43);

  const TemporaryFolder place;
  Folder folder(place.path());

  const identity::Identity me = identity::Identity::generate();
  contacts::Contacts book;
  Bytes32 alice{};
  alice.fill(0xA1);
  (void)book.verify_or_pin("alice", alice);
  const std::string note = "meet alice at noon";

  const std::vector<Stored> blobs = {
      {Kind::kIdentity, "identity"}, {Kind::kContacts, "contacts"}, {Kind::kNote, "note"}};
  folder.write("identity", me.to_encrypted(old_key));
  folder.write("contacts", book.to_encrypted(old_key));
  folder.write("note", crypto::seal_at_rest(old_key, as_bytes(kNoteLabel), as_bytes(note)));
  // Writing a blob again replaces it whole.
  folder.write("contacts", book.to_encrypted(old_key));

  // A rotation that a crash stops after the first blob, then the next run,
  // which finds both keys in the keystore and resumes.
  const std::size_t before_crash = rotate(folder, {blobs.front()}, old_key, new_key);
  const std::size_t resumed = rotate(folder, blobs, old_key, new_key);
  const std::size_t again = rotate(folder, blobs, old_key, new_key);
  if (before_crash != 1 || resumed != 2 || again != 0) {
    throw std::runtime_error("rotation rewrote " + std::to_string(before_crash) + ", " +
                             std::to_string(resumed) + ", " + std::to_string(again) +
                             " blobs; expected 1, 2, 0");
  }

  // Every blob now opens under the new key only, to what was stored: the
  // old key can leave the keystore.
  const auto read = [&](const std::string& file) {
    std::optional<Bytes> blob = folder.read(file);
    if (!blob) throw std::runtime_error(file + " is missing");
    return std::move(*blob);
  };
  for (const Stored& stored : blobs) {
    const Bytes blob = read(stored.file);
    if (opens(stored.kind, old_key, blob) || !opens(stored.kind, new_key, blob)) {
      throw std::runtime_error(stored.file + " is not under the new key alone");
    }
  }
  const auto me_again = identity::Identity::from_encrypted(new_key, read("identity"));
  const auto book_again = contacts::Contacts::from_encrypted(new_key, read("contacts"));
  std::optional<Bytes> note_again =
      crypto::open_at_rest(new_key, as_bytes(kNoteLabel), read("note"));
  if (!me_again || me_again->public_key() != me.public_key() || book_again != book || !note_again) {
    throw std::runtime_error("a blob did not read back to what was stored");
  }
  const Wiped wiped(*note_again);
  if (std::string_view(reinterpret_cast<const char*>(note_again->data()), note_again->size()) !=
      note) {
    throw std::runtime_error("the note did not read back to what was stored");
  }

  if (std::printf("3 blobs written crash-safely; key rotation stopped after %zu, resumed with "
                  "%zu, then had nothing left to do\n",
                  before_crash, resumed) < 0) {
    throw os_error("printf");
  }
}

}  // namespace

int main() {
  try {
    run();
    return 0;
  } catch (const std::exception& error) {
    (void)std::fprintf(stderr, "storage_example: %s\n", error.what());
    return 1;
  }
}
