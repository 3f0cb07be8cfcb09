// expect: TS2531 (a stream that does not open gives no reader)
import { StreamFileReader } from '../../../index';
declare function use(...values: unknown[]): void;

export async function read(): Promise<void> {
  const reader = await StreamFileReader.open(new Uint8Array(32), 'label', 'file.kstream');
  use(await reader.read(0, 16));
}
