// expect: TS2322 (what does not open writes nothing: its length is null)
import { openAtRestInto } from '../../../index';

export const written: number = openAtRestInto(new Uint8Array(32), 'label', new Uint8Array(40), new Uint8Array(8));
