// A Map and a Set that hold at most `limit` entries: setting or adding a key makes it the newest,
// and past the limit the oldest go first.

function dropOldest(collection) {
  while (collection.size > collection.limit) collection.delete(collection.keys().next().value);
}

export class BoundedMap extends Map {
  constructor(limit) {
    super();
    this.limit = limit;
  }

  set(key, value) {
    super.delete(key);
    super.set(key, value);
    dropOldest(this);
    return this;
  }
}

export class BoundedSet extends Set {
  constructor(limit) {
    super();
    this.limit = limit;
  }

  add(key) {
    super.delete(key);
    super.add(key);
    dropOldest(this);
    return this;
  }
}
