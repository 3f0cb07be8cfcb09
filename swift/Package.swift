// swift-tools-version:6.0
// KestromCore: the at-rest storage layer of the kestrom messenger core, in
// Swift, over the C interface of libkestrom_core (found through pkg-config's
// kestrom_core_c). No dependency outside the toolchain; Swift 6 language
// mode, so the compiler checks every use across tasks and actors.
import PackageDescription

let package = Package(
  name: "KestromCore",
  platforms: [.iOS(.v16), .macOS(.v13)],
  products: [
    .library(name: "KestromCore", targets: ["KestromCore"])
  ],
  targets: [
    .systemLibrary(
      name: "CKestromCore",
      path: "Sources/CKestromCore",
      pkgConfig: "kestrom_core_c"),
    .target(
      name: "KestromCore",
      dependencies: ["CKestromCore"],
      path: "Sources/KestromCore"),
    // The register test's probe of a thread's stack: test code only.
    .target(
      name: "CStackProbe",
      path: "Tests/CStackProbe"),
    // The lifetime tests' count of stream handles: test code only.
    .target(
      name: "CStreamHandles",
      path: "Tests/CStreamHandles"),
    // A hook on the thread of each passphrase derivation: test code only.
    .target(
      name: "CDerivationHook",
      path: "Tests/CDerivationHook"),
    .testTarget(
      name: "KestromCoreTests",
      dependencies: ["KestromCore", "CKestromCore", "CStackProbe", "CStreamHandles", "CDerivationHook"],
      path: "Tests/KestromCoreTests"),
    // The async passphrase forms awaited in top-level code (main.swift), as
    // an application writes them; built with warnings as errors, so that a
    // blocking form chosen where `await` is written fails the build. Test
    // code only: CTest's swift.top_level runs it.
    .executableTarget(
      name: "TopLevelAwait",
      dependencies: ["KestromCore", "CDerivationHook"],
      path: "Tests/TopLevelAwait",
      swiftSettings: [.unsafeFlags(["-warnings-as-errors"])]),
    // `make bench`: one call through the package beside the same C call.
    .executableTarget(
      name: "KestromBench",
      dependencies: ["KestromCore", "CKestromCore"],
      path: "Benchmarks/KestromBench"),
  ]
)
