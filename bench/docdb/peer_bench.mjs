// The same operations as bench_docdb on the reference engine of @surrealdb/node, on the same
// data, sequentially and with 16 requests in flight. Prints "<name> <ops/s>" lines.
// Usage: node peer_bench.mjs <tests/tools folder> <mem:// | rocksdb://path> [seconds per case]
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const tools = process.argv[2];
const address = process.argv[3] ?? "mem://";
const seconds = Number(process.argv[4] ?? 1);
const load = (rel) => import(pathToFileURL(join(tools, "node_modules", rel)).href);
const { Surreal, RecordId } = await load("surrealdb/dist/surrealdb.mjs");
const { createNodeEngines } = await load("@surrealdb/node/dist/surrealdb-node.mjs");

const db = new Surreal({ engines: createNodeEngines() });
await db.connect(address);
await db.use({ namespace: "bench", database: "bench" });
const q = (text, vars) => db.query(text, vars).collect();

await q("DEFINE INDEX by_k ON item FIELDS k; DEFINE INDEX by_a ON made FIELDS a; DEFINE INDEX by_b ON made FIELDS b; DEFINE INDEX by_c ON made FIELDS c UNIQUE;");
for (let i = 0; i < 10000; i += 500) {
  let text = "BEGIN;";
  for (let j = i; j < i + 500; j++) text += `CREATE item:${j} SET k = ${j}, name = 'item ${j}';`;
  await q(text + "COMMIT;");
}
for (let i = 0; i < 1000; i += 250) {
  let text = "BEGIN;";
  for (let j = i; j < i + 250; j++) {
    text += `CREATE n:${j}; CREATE a:${j}; CREATE b:${j}; CREATE c:${j} SET v = ${j};`;
    text += `RELATE n:${j}->e1->a:${j}; RELATE a:${j}->e2->b:${j}; RELATE b:${j}->e3->c:${j};`;
  }
  await q(text + "COMMIT;");
}

let counter = 1_000_000;
const cases = {
  PointSelectQuery: (i) => q("SELECT * FROM $id", { id: new RecordId("item", i % 10000) }),
  IndexedSelect: (i) => q("SELECT * FROM item WHERE k = $k", { k: i % 10000 }),
  CreateThreeIndexes: () => { const n = counter++; return q("CREATE made SET a = $n, b = $n % 10, c = $n", { n }); },
  Traversal3: (i) => q("SELECT VALUE ->e1->a->e2->b->e3->c.v FROM ONLY $n", { n: new RecordId("n", i % 1000) }),
};

async function measure(fn, inFlight) {
  const end = performance.now() + seconds * 1000;
  let done = 0;
  let next = 0;
  async function worker() {
    while (performance.now() < end) {
      await fn(next++);
      done++;
    }
  }
  const start = performance.now();
  await Promise.all(Array.from({ length: inFlight }, worker));
  return done / ((performance.now() - start) / 1000);
}

for (const [name, fn] of Object.entries(cases)) {
  for (const inFlight of [1, 16]) {
    const ops = await measure(fn, inFlight);
    process.stdout.write(`${name} ${inFlight} ${Math.round(ops)}\n`);
  }
}
process.stdout.write("", () => process.exit(0));
