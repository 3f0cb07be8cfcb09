// Sharing as the C interface allows it: an identity and a storage key used
// by many tasks at once; a book and a key file kept in one task.
import KestromCore
import Testing

@Suite struct Sharing {
  @Test func anIdentityIsSharedByConcurrentTasks() async throws {
    let identity = try Identity.generate()
    let message = [UInt8]("signed by many".utf8)
    let expected = identity.sign(message)
    let signatures = await withTaskGroup(of: [UInt8].self) { group in
      for _ in 0..<16 {
        group.addTask { (0..<50).map { _ in identity.sign(message) }.last! }
      }
      return await group.reduce(into: []) { $0.append($1) }
    }
    #expect(signatures.count == 16)
    #expect(signatures.allSatisfy { $0 == expected })
    #expect(try verify(publicKey: identity.publicKey, message: message, signature: expected))
  }

  @Test func aStorageKeyIsSharedByConcurrentTasks() async throws {
    let key = try StorageKey.generate()
    let opened = try await withThrowingTaskGroup(of: Bool.self) { group in
      for task in 0..<16 {
        group.addTask {
          let plaintext = [UInt8](repeating: UInt8(task), count: 100)
          for _ in 0..<50 {
            let blob = try sealAtRest(masterKey: key, label: "shared", plaintext: plaintext)
            guard try openAtRest(masterKey: key, label: "shared", blob: blob) == plaintext else { return false }
          }
          let identity = try Identity.generate()
          return try Identity(encrypted: identity.toEncrypted(storageKey: key), storageKey: key)?.publicKey
            == identity.publicKey
        }
      }
      return try await group.reduce(into: [Bool]()) { $0.append($1) }
    }
    #expect(opened == Array(repeating: true, count: 16))
  }

  @Test func aBookIsUsedFromTheOneTaskThatOwnsIt() async throws {
    // Contacts is not Sendable: it is made, changed and sealed inside one
    // task, and only its blob (Sendable bytes) leaves it.
    let key = try StorageKey.generate()
    let blob = try await Task.detached {
      let book = Contacts()
      for index in 0..<100 {
        _ = try book.verifyOrPin("contact \(index)", peer: [UInt8](repeating: UInt8(index), count: KestromSize.publicKey))
      }
      return try book.toEncrypted(storageKey: key)
    }.value
    let book = try #require(try Contacts(encrypted: blob, storageKey: key))
    #expect(book.count == 100)
    #expect(Array(book).first?.name == "contact 0")
  }

  @Test func oneKeyFileIsUnlockedByConcurrentTasks() async throws {
    let key = try StorageKey.generate()
    let deviceKey = [UInt8](repeating: 0xD0, count: KestromSize.deviceKey)
    let file = try {
      let slots = try KeySlots(storageKey: key)
      _ = try slots.addDeviceKey(deviceKey, storageKey: key)
      return try slots.toBytes()
    }()
    let unlocked = try await withThrowingTaskGroup(of: [UInt8]?.self) { group in
      for _ in 0..<8 {
        group.addTask { try KeySlots(bytes: file)?.unlock(deviceKey: deviceKey)?.copyBytes() }
      }
      return try await group.reduce(into: [[UInt8]?]()) { $0.append($1) }
    }
    #expect(unlocked == Array(repeating: key.copyBytes(), count: 8))
  }
}
