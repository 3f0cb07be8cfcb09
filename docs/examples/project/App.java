// The program around README.md's Java example: what it leaves to the
// application (the note it seals), then the example in a method of its own.
import java.nio.charset.StandardCharsets;
import org.kestrom.core.*;

public class App {
  static final byte[] note = "meet at noon".getBytes(StandardCharsets.UTF_8);

  // @examples

  public static void main(String[] args) throws Exception {
    runExamples();
  }
}
