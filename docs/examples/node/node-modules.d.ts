// The few of Node's own declarations that the examples use: Debian has no
// @types/node, which an application takes from npm
// (npm install --save-dev @types/node) and which these merge with.
declare namespace NodeJS {
  interface ReadableStream {}
  interface WritableStream {}
}
declare module 'node:fs' {
  export function createReadStream(path: string): NodeJS.ReadableStream;
  export function createWriteStream(path: string): NodeJS.WritableStream;
  export function writeFileSync(path: string, data: Uint8Array): void;
}
declare module 'node:stream/promises' {
  export function pipeline(
    source: NodeJS.ReadableStream,
    ...transforms: Array<NodeJS.ReadWriteStream | NodeJS.WritableStream>
  ): Promise<void>;
}
declare var console: { log(...data: unknown[]): void };
declare class TextEncoder {
  encode(input?: string): Uint8Array;
}
