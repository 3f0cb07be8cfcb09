// The whole API, as a TypeScript program uses it: compiled with --strict by
// the tests (it is type-checked, not run).
import * as kestrom from '../../index';
import {
  Contacts,
  Entry,
  Identity,
  KeySlots,
  KestromError,
  KestromErrorCode,
  PassphraseCost,
  PassphraseLimits,
  PinCheck,
  SlotInfo,
  SlotKind,
  StorageKey,
} from '../../index';

// What the program does with a value; there is no console in the ES library.
declare function use(...values: unknown[]): void;

const bytes = (...values: number[]): Uint8Array => Uint8Array.from(values);
const view: ArrayBufferView = new DataView(new ArrayBuffer(32));

export function sealing(key: StorageKey): string {
  const envelope: Uint8Array = kestrom.sealAtRest(key, 'app/notes-at-rest/v1', bytes(1, 2));
  const byLabelBytes: Uint8Array = kestrom.sealAtRest(new Uint8Array(32), bytes(0x61), view);
  const opened: Uint8Array | null = kestrom.openAtRest(key, 'app/notes-at-rest/v1', envelope);
  const sealed = kestrom.seal(new Uint16Array(16), new Uint8Array(kestrom.NONCE_SIZE), bytes(), bytes(3));
  const plain = kestrom.open(key, new Uint8Array(12), new Uint8Array(0), sealed);
  const length: number = opened === null ? 0 : opened.length + byLabelBytes.length + (plain?.length ?? 0);
  // The caller-buffer forms, into Uint8Arrays at an offset and of their own.
  const out = new Uint8Array(256).subarray(16);
  const envelopeLength: number = kestrom.sealAtRestInto(key, 'app/notes-at-rest/v1', bytes(1, 2), out);
  const openedLength: number | null = kestrom.openAtRestInto(key, bytes(0x61), out.subarray(0, envelopeLength), new Uint8Array(2));
  const sealedLength: number = kestrom.sealInto(key, new Uint8Array(12), bytes(), bytes(3), out);
  const plainLength: number | null = kestrom.openInto(new Uint8Array(32), new Uint8Array(12), view, out.subarray(0, sealedLength), new Uint8Array(1));
  use(openedLength ?? 0, plainLength ?? 0);
  return `${kestrom.version()} ${length} ${kestrom.isValidName('alice')} ${kestrom.isValidRecoveryCode('x')}`;
}

export function identity(storageKey: StorageKey): boolean {
  const me: Identity = Identity.generate();
  const blob: Uint8Array = me.toEncrypted(storageKey);
  const again: Identity | null = Identity.fromEncrypted(storageKey, blob);
  const signature: Uint8Array = me.sign(bytes(1));
  const valid: boolean = kestrom.verify(me.publicKey, bytes(1), signature);
  const closed: boolean = me.closed;
  me.close();
  again?.close();
  return valid && !closed && kestrom.SIGNATURE_SIZE === signature.length;
}

function describePin(check: PinCheck): string {
  switch (check.kind) {
    case 'new':
    case 'known':
      return check.kind;
    case 'changed':
      return `changed from ${check.pinned.length} bytes`;
  }
}

export function contacts(storageKey: Uint8Array): number {
  const book = new Contacts();
  const check: PinCheck = book.verifyOrPin('alice', new Uint8Array(32));
  describePin(check);
  const done: boolean[] = [
    book.establishRoot('alice', new Uint8Array(32)),
    book.markVerified('alice', new Uint8Array(32)),
    book.replaceKey('alice', new Uint8Array(32)),
    book.forget('bob'),
  ];
  const root: Uint8Array | null = book.root('alice');
  const entry: Entry | null = book.find('alice');
  for (const [name, { pubkey, verified, root: r }] of book) {
    use(name.length, pubkey.length, verified, r?.length);
  }
  const pairs: Array<[string, Entry]> = book.entries();
  const blob = book.toEncrypted(storageKey);
  const back: Contacts | null = Contacts.fromEncrypted(storageKey, blob);
  const size: number = (back?.size ?? 0) + book.size + pairs.length + done.length;
  book.close();
  back?.close();
  return size + (root?.length ?? 0) + (entry?.pubkey.length ?? 0);
}

function describeSlot(slot: SlotInfo): string {
  const kind: SlotKind = slot.kind;
  return slot.kind === 'passphrase' ? `${kind} t=${slot.cost.timeCost}` : kind;
}

export async function keySlots(): Promise<StorageKey | null> {
  const storageKey: StorageKey = StorageKey.generate();
  const adopted: StorageKey = StorageKey.fromBytes(new Uint8Array(32));
  const copy: Uint8Array = storageKey.copyBytes();
  const cost: PassphraseCost = { timeCost: 3, memoryKib: 65536, lanes: 1 };
  const limits: PassphraseLimits = kestrom.DEFAULT_PASSPHRASE_LIMITS;
  const total: bigint = kestrom.DEFAULT_PASSPHRASE_LIMITS.maxTotalWork;
  const perSlotOnly: PassphraseLimits = { maxTimeCost: 3, maxMemoryKib: 65536, maxLanes: 1 };
  const inAll: PassphraseLimits[] = [{ ...perSlotOnly, maxTotalWork: total / 4n }, { ...perSlotOnly, maxTotalWork: 196608 }];
  const slots = new KeySlots(storageKey);
  const added: boolean = slots.addPassphrase(storageKey, 'passphrase', cost);
  const addedLater: boolean = await slots.addPassphraseAsync(copy, bytes(0x70), kestrom.MINIMUM_PASSPHRASE_COST);
  const code: string | null = slots.addRecoveryCode(storageKey);
  slots.addDeviceKey(storageKey, new Uint8Array(kestrom.DEVICE_KEY_SIZE));
  slots.remove(0);
  slots.changePassphrase('passphrase', 'another', cost, limits);
  await slots.changePassphraseAsync('another', 'a third');
  slots.raisePassphraseCost('a third', kestrom.DEFAULT_PASSPHRASE_COST);
  await slots.raisePassphraseCostAsync('a third', cost, limits);
  const below: boolean = kestrom.passphraseCostIsBelow(kestrom.MINIMUM_PASSPHRASE_COST, cost);
  slots.slots().map(describeSlot);
  const file: Uint8Array = slots.toBytes();
  const read: KeySlots | null = KeySlots.fromBytes(file);
  const byPassphrase: StorageKey | null = slots.unlockWithPassphrase('a third', limits);
  const byCode: StorageKey | null = code === null ? null : slots.unlockWithRecoveryCode(code);
  const byDevice: StorageKey | null = slots.unlockWithDeviceKey(new Uint8Array(32));
  const later: StorageKey | null = await slots.unlockWithPassphraseAsync('a third');
  for (const bounded of [perSlotOnly, ...inAll]) slots.unlockWithPassphrase('a third', bounded)?.close();
  for (const key of [byPassphrase, byCode, byDevice, adopted]) key?.close();
  use(added, addedLater, below, slots.size, slots.closed, read?.size, kestrom.MAX_SLOTS);
  slots.close();
  return later;
}

export function errors(run: () => void): KestromErrorCode | 'TypeError' | 'RangeError' | null {
  try {
    run();
    return null;
  } catch (error) {
    if (error instanceof KestromError) return error.code;
    if (error instanceof TypeError) return 'TypeError';
    if (error instanceof RangeError) return 'RangeError';
    throw error;
  }
}

export const made = new KestromError('OUT_OF_MEMORY', 'out of memory');

export async function streams(storageKey: StorageKey, handle: kestrom.FileHandleLike): Promise<boolean> {
  const label = 'app/attachments-at-rest/v1';
  const sealing: kestrom.SealingStream = new kestrom.SealingStream(storageKey, label);
  const opening: kestrom.OpeningStream = new kestrom.OpeningStream(new Uint8Array(32), bytes(0x61), { highWaterMark: kestrom.STREAM_CHUNK_SIZE });
  const stream: Uint8Array = await kestrom.sealStream(storageKey, label, bytes(1, 2, 3));
  await kestrom.sealFile(storageKey, label, 'photo.jpg', 'photo.kstream', { threads: 2 });
  const opened: boolean = await kestrom.openFile(storageKey, label, bytes(0x61), 'photo.jpg');
  const reader: kestrom.StreamFileReader | null = await kestrom.StreamFileReader.open(storageKey, label, 'photo.kstream');
  const byHandle = await kestrom.StreamFileReader.open(storageKey, label, handle);
  if (reader !== null) {
    const range: Uint8Array = await reader.read(kestrom.STREAM_CHUNK_SIZE - 1, 2);
    use(range, reader.size, reader.closed);
    reader.close();
  }
  const sealedSize: number = kestrom.streamSealedSize(stream.length);
  const plaintextSize: number | null = kestrom.streamPlaintextSize(sealedSize);
  use(sealing, opening, byHandle?.size, plaintextSize, kestrom.STREAM_HEADER_SIZE, kestrom.STREAM_SEALED_CHUNK_SIZE);
  return opened;
}

export function ioError(error: KestromError): number | undefined {
  return error.code === 'IO_ERROR' ? error.errno : undefined;
}
