// How the stores send repeated and overlapping requests.

// Answers of overlapping requests may arrive out of order. A Latest hands out one ticket per
// request and accepts an answer only when no newer request has already been answered, so a slow
// old answer never replaces a newer one.
export class Latest {
  #issued = 0;
  #applied = 0;

  // Awaits `request` and calls `apply` with its value unless a newer answer was applied first.
  // Answers the value either way; a rejection passes through.
  async take(request, apply) {
    const ticket = ++this.#issued;
    const value = await request;
    if (ticket > this.#applied) {
      this.#applied = ticket;
      apply(value);
    }
    return value;
  }
}

// A call every interval, the first one interval after the start, until stopped; a start while
// it repeats changes nothing. Calls do not wait for each other.
export class Ticker {
  #timer = null;

  get running() {
    return this.#timer !== null;
  }

  start(tick, intervalMs) {
    if (this.#timer === null) this.#timer = setInterval(tick, intervalMs);
  }

  stop() {
    if (this.#timer !== null) {
      clearInterval(this.#timer);
      this.#timer = null;
    }
  }
}

// A repeating refresh: one call at once, then one every interval, until stopped; a start
// begins again.
export class Poller {
  #ticker = new Ticker();

  start(refresh, intervalMs) {
    this.stop();
    refresh();
    this.#ticker.start(refresh, intervalMs);
  }

  stop() {
    this.#ticker.stop();
  }
}

// A store kept on the latest answer of one record the back end changes by itself (the player's
// status, the queue): `apply` hands an answer to `keep` unless a newer one came first, `refresh`
// asks for the record again (a failure is logged after `failure`), and a poll refreshes at once
// and then every interval.
export class PolledRecord {
  #poller = new Poller();
  #latest = new Latest();

  constructor(fetch, keep, failure, defaultIntervalMs) {
    this.fetch = fetch;
    this.keep = keep;
    this.failure = failure;
    this.defaultIntervalMs = defaultIntervalMs;
  }

  apply(request) {
    return this.#latest.take(request, this.keep);
  }

  async refresh() {
    try {
      await this.apply(this.fetch());
    } catch (error) {
      console.error(this.failure, error);
    }
  }

  startPolling(intervalMs = this.defaultIntervalMs) {
    this.#poller.start(() => this.refresh(), intervalMs);
  }

  stopPolling() {
    this.#poller.stop();
  }
}
