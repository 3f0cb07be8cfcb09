// What node/README.md's examples leave to the application: a peer's key and
// the root agreed with her, a way to warn the user, and the streams' storage
// key and files (a photo, a recording, a video sealed under the streams'
// label), in the folder the test runs in.
import { writeFileSync } from 'node:fs';
import { Identity, StorageKey, sealFile } from 'kestrom';

declare global {
  var aliceKey: Uint8Array;
  var sharedRoot: Uint8Array;
  var warnTheUser: (pinned: Uint8Array) => void;
  var storageKey: StorageKey;
}

const alice = Identity.generate();
globalThis.aliceKey = alice.publicKey;
alice.close();
globalThis.sharedRoot = new Uint8Array(32).fill(7);
globalThis.warnTheUser = (pinned) => console.log(`alice's key changed from ${pinned.length} bytes`);

globalThis.storageKey = StorageKey.generate();
writeFileSync('photo.jpg', new Uint8Array(200_000));
writeFileSync('voice.ogg', new Uint8Array(300_000));
writeFileSync('video.mp4', new Uint8Array(2_000_000));
await sealFile(storageKey, 'app/attachments-at-rest/v1', 'video.mp4', 'video.kstream');
