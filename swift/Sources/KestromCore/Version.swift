import CKestromCore

/// The version of the kestrom_core library that is linked, as
/// "MAJOR.MINOR.PATCH".
public var libraryVersion: String {
  String(cString: kestrom_version())
}

/// The sizes of the library's fixed inputs and outputs, in bytes: each read
/// once from the library's size function, so that none is written twice.
public enum KestromSize {
  /// A key, storage key or master key.
  public static let key = kestrom_key_size()
  /// The cipher's nonce.
  public static let nonce = kestrom_nonce_size()
  /// The cipher's tag.
  public static let tag = kestrom_tag_size()
  /// An envelope's salt.
  public static let salt = kestrom_salt_size()
  /// What an at-rest envelope adds to its plaintext: salt and tag.
  public static let envelopeOverhead = kestrom_envelope_overhead()
  /// An Ed25519 public key.
  public static let publicKey = kestrom_public_key_size()
  /// An Ed25519 signature.
  public static let signature = kestrom_signature_size()
  /// Every identity blob.
  public static let identityBlob = kestrom_identity_blob_size()
  /// A contact's pairwise root.
  public static let root = kestrom_root_size()
  /// The longest contact name, in bytes of UTF-8.
  public static let maxName = kestrom_max_name_size()
  /// A device key.
  public static let deviceKey = kestrom_device_key_size()
  /// A stream's header, before its first chunk: the version and the salt.
  public static let streamHeader = kestrom_stream_header_size()
  /// The plaintext of each chunk of a stream but the last (which holds 0 to
  /// this many bytes).
  public static let streamChunk = kestrom_stream_chunk_size()
  /// A sealed chunk of a stream, all but the last: its plaintext and its tag.
  public static let streamSealedChunk = kestrom_stream_sealed_chunk_size()
}
