// {{ name }}: answers every request with 200 and the greeting.
import { ResponseOutparam, OutgoingResponse, OutgoingBody, Fields } from 'wasi:http/types@0.2.3';

const greeting = new TextEncoder().encode("{{ greeting | replace('"', "'") }}\n");

export const incomingHandler = {
  handle(request, responseOut) {
    const headers = new Fields();
    headers.append('content-type', new TextEncoder().encode('text/plain; charset=utf-8'));
    const response = new OutgoingResponse(headers);
    const body = response.body();
    const stream = body.write();
    stream.blockingWriteAndFlush(greeting);
    stream[Symbol.dispose]();
    OutgoingBody.finish(body, undefined);
    ResponseOutparam.set(responseOut, { tag: 'ok', val: response });
  },
};
