// The program around java/README.md's Java examples: what they leave to the
// application (a note, a message, a peer's key, the streams' files, a
// recording), then each example in a method of its own, run in the README's
// order from a folder of the test's own.
import java.io.ByteArrayInputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.kestrom.core.*;

public class App {
  static final byte[] note = "meet at noon".getBytes(StandardCharsets.UTF_8);
  static final byte[] message = "prekey 1".getBytes(StandardCharsets.UTF_8);
  static final byte[] alicesKey;

  static {
    try (Identity alice = Identity.generate()) {
      alicesKey = alice.publicKey();
    }
  }

  // The streams' storage key and files: a photo, a voice note to write, a
  // video sealed under "app/media/v1", and where a player reads it.
  static StorageKey key;
  static final Path dir = Path.of("").toAbsolutePath();
  static final Path photo = dir.resolve("photo-original.jpg");
  static final Path voiceNote = dir.resolve("voice-note.kstream");
  static final Path videoFile = dir.resolve("video.kstream");
  static final InputStream recorder = new ByteArrayInputStream(new byte[300_000]);
  static final long offset = 1_000_000;
  static final ByteBuffer buffer = ByteBuffer.allocate(65_536);

  // @examples

  public static void main(String[] args) throws Exception {
    Files.write(photo, new byte[200_000]);
    Path video = dir.resolve("video.mp4");
    Files.write(video, new byte[2_000_000]);
    try (StorageKey streams = StorageKey.generate()) {
      key = streams;
      Streams.sealFile(key, "app/media/v1", video, videoFile, 0);
      runExamples();
    }
  }
}
