// The page's one path for settings writes: a chain of `ui_update_settings` calls in order, the
// newest settings revision winning, the stored-but-not-applied state with its re-application, the
// setting keys of writes not finished yet and those of the last failed write.
export function createSettingsWriter({ invoke, onChange = () => {}, onIssue = () => {}, onPending = () => {}, log = console } = {}) {
  let settings = {};
  let revision = -1;
  let pendingApplication = false;
  let failedKeys = new Set();
  let chain = Promise.resolve();
  let latest = 0;
  const pending = new Map();  // setting key -> writes of it not finished

  const track = (keys, step) => {
    for (const k of keys) {
      const n = (pending.get(k) ?? 0) + step;
      if (n > 0) pending.set(k, n);
      else pending.delete(k);
    }
    onPending([...pending.keys()]);
  };

  const accept = (next, nextRevision, applied, options = {}) => {
    if (!next || typeof next !== "object" || !Number.isSafeInteger(nextRevision) || nextRevision < revision) return false;
    const pendingNext = typeof applied === "boolean" ? !applied : pendingApplication;
    // A snapshot that repeats what the writer holds (every state poll's) changes nothing.
    const same = nextRevision === revision && pendingNext === pendingApplication && JSON.stringify(next) === JSON.stringify(settings);
    if (options.fromSnapshot && same) return true;
    settings = next;
    revision = nextRevision;
    pendingApplication = pendingNext;
    onChange({ settings, revision, pendingApplication, ...options });
    return true;
  };

  async function write(patch, sequence) {
    const keys = Object.keys(patch ?? {});
    let receipt;
    try {
      receipt = await invoke("ui_update_settings", { payload: patch });
    } catch (error) {
      failedKeys = new Set(keys);
      throw error;
    }
    const superseded = sequence !== latest;
    const persisted = receipt?.persisted === true;
    if (!persisted) {
      failedKeys = new Set(keys);
      return { persisted: false, applied: false, superseded, receipt };
    }
    failedKeys = new Set([...failedKeys].filter((k) => !keys.includes(k)));
    const applied = receipt.applied !== false;
    accept(receipt.settings, receipt.settings_revision, applied);
    if (!applied) {
      pendingApplication = true;
      onIssue(receipt);
    }
    return { persisted, applied, superseded, receipt };
  }

  return {
    get settings() {
      return settings;
    },
    get revision() {
      return revision;
    },
    get pendingApplication() {
      return pendingApplication;
    },
    // A snapshot from a state load or a settings event; an older revision is ignored.
    snapshot({ settings: next, settings_revision: nextRevision, settings_applied: applied, applied: applied2 } = {}) {
      return accept(next, nextRevision, typeof applied === "boolean" ? applied : applied2, { fromSnapshot: true });
    },
    update(patch) {
      const sequence = ++latest;
      const keys = Object.keys(patch ?? {});
      track(keys, 1);
      const run = chain.then(() => write(patch, sequence)).finally(() => track(keys, -1));
      chain = run.catch(() => {});
      return run;
    },
    // Whether a write of the setting is queued or running.
    pendingField(key) {
      return pending.has(key);
    },
    // Asks the native side to apply the stored settings again; true when they are applied now.
    async reapply() {
      const receipt = await invoke("ui_reapply_settings", { expectedRevision: Math.max(0, revision) });
      const applied = receipt?.applied === true;
      if (receipt?.settings) accept(receipt.settings, receipt.settings_revision, applied);
      else pendingApplication = !applied;
      if (applied) onChange({ settings, revision, pendingApplication });
      return applied;
    },
    // Waits for every queued write; `saved` is false while the last failure stands.
    async flush() {
      await chain;
      if (failedKeys.size) log.warn?.("Settings were not saved", [...failedKeys]);
      return { saved: failedKeys.size === 0 };
    },
    failedSetting(key) {
      return failedKeys.has(key);
    },
  };
}
