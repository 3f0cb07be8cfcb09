// A TypeScript application of the package, as tsconfig.json beside it
// compiles it (tsc -p .) in a project whose package.json says
// "type": "module": top-level await, a contact book iterated, a key file
// unlocked within limits of its own, records sealed into a buffer it keeps.
import {
  Contacts,
  KeySlots,
  MINIMUM_PASSPHRASE_COST,
  StorageKey,
  openAtRestInto,
  sealAtRestInto,
} from 'kestrom';

// Node's console, which @types/node declares in an application that has it
// (with "types": ["node"] in place of this line).
declare const console: { log(...data: unknown[]): void };

const storageKey = StorageKey.generate();
const slots = new KeySlots(storageKey);
await slots.addPassphraseAsync(storageKey, 'correct horse battery staple', MINIMUM_PASSPHRASE_COST);
const cost = MINIMUM_PASSPHRASE_COST;
const limits = { maxTimeCost: cost.timeCost, maxMemoryKib: cost.memoryKib, maxLanes: 1, maxTotalWork: 2n * BigInt(cost.timeCost * cost.memoryKib) };
const unlocked = await KeySlots.fromBytes(slots.toBytes())?.unlockWithPassphraseAsync('correct horse battery staple', limits);
console.log(`unlocked: ${unlocked instanceof StorageKey}`);

const record = Uint8Array.from([0x6e, 0x6f, 0x74, 0x65]);
const buffer = new Uint8Array(1024);
const sealed = sealAtRestInto(storageKey, 'app/notes-at-rest/v1', record, buffer);
const opened = new Uint8Array(record.length);
console.log(`sealed ${sealed} bytes, opened ${openAtRestInto(storageKey, 'app/notes-at-rest/v1', buffer.subarray(0, sealed), opened)}`);

const book = new Contacts();
book.verifyOrPin('alice', new Uint8Array(32).fill(1));
book.verifyOrPin('bob', new Uint8Array(32).fill(2));
const names: string[] = [];
for (const [name, entry] of book) names.push(`${name}${entry.verified ? ' (verified)' : ''}`);
console.log(`contacts: ${names.join(', ')}`);

for (const o of [book, slots, storageKey]) o.close();
unlocked?.close();
