// expect: TS2322 (the total work is a bigint or a number)
import { PassphraseLimits } from '../../../index';

export const limits: PassphraseLimits = { maxTimeCost: 3, maxMemoryKib: 65536, maxLanes: 1, maxTotalWork: '196608' };
