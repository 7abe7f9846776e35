// The JavaScript hello handler: answers every request with 200 and "Hello, world!\n".
import { ResponseOutparam, OutgoingResponse, OutgoingBody, Fields } from 'wasi:http/types@0.2.3';
const hello = new TextEncoder().encode('Hello, world!\n');
export const incomingHandler = {
  handle(request, responseOut) {
    const out = new OutgoingResponse(new Fields());
    const body = out.body();
    const stream = body.write();
    stream.blockingWriteAndFlush(hello);
    stream[Symbol.dispose]();
    OutgoingBody.finish(body, undefined);
    ResponseOutparam.set(responseOut, { tag: 'ok', val: out });
  }
};
