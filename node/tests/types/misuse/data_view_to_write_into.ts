// expect: TS2345 (the forms write into a Uint8Array only)
import { sealAtRestInto } from '../../../index';

sealAtRestInto(new Uint8Array(32), 'label', new Uint8Array(8), new DataView(new ArrayBuffer(40)));
