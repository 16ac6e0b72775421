// An immutable map from id to record that a change copies only in part: the ids fall into a fixed
// number of buckets, and a change copies the bucket list and the buckets it touches. With 10,000
// downloads one progress event copies about 40 entries instead of 10,000, and every record it does
// not touch keeps its identity.

const BUCKETS = 256;

function bucketOf(key: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < key.length; i++) {
    h ^= key.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return (h >>> 0) & (BUCKETS - 1);
}

type Bucket<V> = ReadonlyMap<string, V>;
const noBucket: Bucket<unknown> = new Map<string, unknown>();

export class RecordMap<V> implements Iterable<[string, V]> {
  private constructor(
    private readonly buckets: readonly Bucket<V>[],
    readonly size: number,
  ) {}

  static empty<V>(): RecordMap<V> {
    return new RecordMap<V>(new Array<Bucket<V>>(BUCKETS).fill(noBucket as Bucket<V>), 0);
  }

  static from<V>(entries: Iterable<readonly [string, V]>): RecordMap<V> {
    const editor = RecordMap.empty<V>().edit();
    for (const [key, value] of entries) editor.set(key, value);
    return editor.done();
  }

  get(key: string): V | undefined {
    return this.buckets[bucketOf(String(key))].get(String(key));
  }

  has(key: string): boolean {
    return this.buckets[bucketOf(String(key))].has(String(key));
  }

  set(key: string, value: V): RecordMap<V> {
    return this.edit().set(key, value).done();
  }

  delete(key: string): RecordMap<V> {
    return this.edit().delete(key).done();
  }

  /** A batch of changes that copies each touched bucket once. */
  edit(): RecordMapEditor<V> {
    return new RecordMapEditor(this, this.buckets, this.size);
  }

  *entries(): IterableIterator<[string, V]> {
    for (const bucket of this.buckets) yield* bucket.entries();
  }

  *keys(): IterableIterator<string> {
    for (const bucket of this.buckets) yield* bucket.keys();
  }

  *values(): IterableIterator<V> {
    for (const bucket of this.buckets) yield* bucket.values();
  }

  [Symbol.iterator](): IterableIterator<[string, V]> {
    return this.entries();
  }

  forEach(fn: (value: V, key: string) => void): void {
    for (const bucket of this.buckets) bucket.forEach(fn);
  }

  /**
   * The entries of this map in the buckets that differ from `before`'s: every entry added or
   * changed since `before` is among them. A map derived from another by edits shares its untouched
   * buckets, so this visits only what the edits touched.
   */
  *touchedSince(before: RecordMap<V>): IterableIterator<[string, V]> {
    for (let i = 0; i < BUCKETS; i++) if (this.buckets[i] !== before.buckets[i]) yield* this.buckets[i].entries();
  }

  /** @internal */
  static make<V>(buckets: readonly Bucket<V>[], size: number): RecordMap<V> {
    return new RecordMap(buckets, size);
  }
}

export class RecordMapEditor<V> {
  private buckets: Bucket<V>[] | null = null;
  private copied = new Set<number>();

  constructor(
    private readonly base: RecordMap<V>,
    private readonly source: readonly Bucket<V>[],
    private size: number,
  ) {}

  private writable(index: number): Map<string, V> {
    if (!this.buckets) this.buckets = this.source.slice();
    if (!this.copied.has(index)) {
      this.buckets[index] = new Map(this.buckets[index]);
      this.copied.add(index);
    }
    return this.buckets[index] as Map<string, V>;
  }

  get(key: string): V | undefined {
    const k = String(key);
    return (this.buckets ?? this.source)[bucketOf(k)].get(k);
  }

  set(key: string, value: V): this {
    const k = String(key);
    const bucket = this.writable(bucketOf(k));
    if (!bucket.has(k)) this.size++;
    bucket.set(k, value);
    return this;
  }

  delete(key: string): this {
    const k = String(key);
    const index = bucketOf(k);
    if (!(this.buckets ?? this.source)[index].has(k)) return this;
    this.writable(index).delete(k);
    this.size--;
    return this;
  }

  /** The new map, or the old one itself when nothing changed. */
  done(): RecordMap<V> {
    if (!this.buckets) return this.base;
    const result = RecordMap.make(this.buckets, this.size);
    this.buckets = null;
    this.copied.clear();
    return result;
  }
}
