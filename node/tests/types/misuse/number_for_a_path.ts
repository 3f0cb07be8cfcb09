// expect: TS2345 (a path is a string, its bytes or a file URL; a descriptor is for StreamFileReader.open only)
import { sealFile } from '../../../index';

export const sealing = sealFile(new Uint8Array(32), 'label', 3, 'photo.kstream');
