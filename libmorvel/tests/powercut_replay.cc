// The replayer of the power-cut simulation: the states a cut at each point of
// a log could leave, and what the workload's marks allow at each.

#include <algorithm>
#include <random>
#include <set>
#include <unordered_set>

#include "powercut_file.h"

namespace morvel {
namespace powercut {

namespace {

// Applies one pending change to an image. A truncation sets the size, cutting or zero-extending.
// Anything else is taken as a write, which zero-fills any gap before it: writing at 100 into 40
// bytes leaves bytes 40 to 99 zero.
void ApplyEvent(const Event& event, std::string* image) {
  if (event.kind == Event::kTruncate) {
    image->resize(static_cast<size_t>(event.size), '\0');
    return;
  }
  const size_t end = static_cast<size_t>(event.off) + event.data.size();
  if (image->size() < end) image->resize(end, '\0');
  image->replace(static_cast<size_t>(event.off), event.data.size(), event.data);
}

// Applies |event|, a write, in units of |unit| bytes, each kept when |keep|
// says so.
void ApplyTorn(const Event& event, int64_t unit, std::mt19937_64* rng, std::string* image) {
  const int64_t begin = event.off;
  const int64_t end = event.off + static_cast<int64_t>(event.data.size());
  // Chunks follow the file's unit boundaries and are clipped to the write: 1200 bytes at offset
  // 1000 in 512-byte units give pieces of 24, 512, 512 and 152 bytes. Each chunk is kept on an odd
  // draw; a skipped chunk leaves the old bytes, or zeros, in place.
  for (int64_t pos = begin / unit * unit; pos < end; pos += unit) {
    if ((*rng)() % 2 == 0) continue;
    const int64_t from = std::max(pos, begin);
    const int64_t to = std::min(pos + unit, end);
    if (static_cast<int64_t>(image->size()) < to) image->resize(to, '\0');
    image->replace(from, to - from, event.data.substr(from - begin, to - from));
  }
}

// |durable| is set once a ranged sync covered the whole write, and from then on every state
// applies the change.
struct PendingChange {
  size_t index;
  bool durable;
};

// The image as of the file's last full sync, and the changes made since, in log order.
struct FileModel {
  std::string base;
  std::vector<PendingChange> pending;
};

// How each unsynced change of a state is taken: applied, left out, or torn.
enum class Take { kApply, kSkip, kTorn512, kTorn4K };

}  // namespace

void Replay(const std::vector<Event>& events, const ReplayOptions& options,
            const std::function<void(const CutState&)>& visit, int64_t* num_states,
            int64_t* num_distinct) {
  std::mt19937_64 rng(options.seed);
  std::map<int, FileModel> files;
  std::map<std::string, int> durable_dir;
  std::vector<size_t> pending_dir;
  std::unordered_set<size_t> seen;
  *num_states = 0;
  *num_distinct = 0;

  // The directory after the first |prefix| unsynced creations and renames; a rename of a name that
  // is not present is dropped.
  auto dir_after = [&](size_t prefix) {
    std::map<std::string, int> dir = durable_dir;
    for (size_t i = 0; i < prefix && i < pending_dir.size(); i++) {
      const Event& event = events[pending_dir[i]];
      if (event.kind == Event::kCreate) {
        dir[event.name] = event.file;
      } else if (event.kind == Event::kRename) {
        const auto it = dir.find(event.name);
        if (it != dir.end()) {
          dir[event.other] = it->second;
          dir.erase(event.name);
        }
      }
    }
    return dir;
  };

  // |pad_tail|: every file longer by zeros up to a multiple of 64 KiB, as
  // space reserved ahead of appends leaves it.
  auto emit = [&](size_t cut, const std::string& variant, const std::map<std::string, int>& dir,
                  const std::function<Take(size_t index)>& take, bool pad_tail = false) {
    CutState state;
    state.cut = cut;
    state.variant = variant;
    std::map<int, std::string> images;
    for (const auto& [name, id] : dir) {
      // Images are built once per file number, so all names of one file show the same content,
      // even when a torn write draws random chunks.
      auto image_it = images.find(id);
      if (image_it == images.end()) {
        const FileModel& model = files[id];
        std::string image = model.base;
        for (const PendingChange& change : model.pending) {
          const Event& event = events[change.index];
          const Take how = change.durable ? Take::kApply : take(change.index);
          if (how == Take::kApply) {
            ApplyEvent(event, &image);
          } else if (how == Take::kTorn512 || how == Take::kTorn4K) {
            ApplyTorn(event, how == Take::kTorn512 ? 512 : 4096, &rng, &image);
          }
        }
        // Always adds at least one block: 70000 bytes become 131072, and exactly 65536 also become
        // 131072.
        if (pad_tail) image.resize((image.size() / 65536 + 1) * 65536, '\0');
        image_it = images.emplace(id, std::move(image)).first;
      }
      state.files[name] = image_it->second;
    }
    (*num_states)++;
    // States are deduplicated by a hash of their names and content hashes. |num_states| counts
    // every emitted state, |num_distinct| only those whose hash is new.
    std::string digest;
    for (const auto& [name, content] : state.files) {
      digest += name;
      digest += '\0';
      digest += std::to_string(std::hash<std::string>()(content));
      digest += '\0';
    }
    if (!seen.insert(std::hash<std::string>()(digest)).second) return;
    (*num_distinct)++;
    visit(state);
  };

  for (size_t i = 0; i < events.size(); i++) {
    const Event& event = events[i];
    switch (event.kind) {
      case Event::kWrite:
      case Event::kTruncate:
        files[event.file].pending.push_back({i, false});
        break;
      case Event::kSync: {
        FileModel& model = files[event.file];
        // Offset and size both zero sync the whole file: every pending change, durable or not, is
        // folded into the base in order.
        if (event.off == 0 && event.size == 0) {
          for (const PendingChange& change : model.pending) ApplyEvent(events[change.index], &model.base);
          model.pending.clear();
        } else {
          // A ranged sync makes durable only the writes lying wholly inside its range; truncations
          // and partly covered writes stay unsynced.
          for (PendingChange& change : model.pending) {
            const Event& pending = events[change.index];
            if (pending.kind == Event::kWrite && pending.off >= event.off &&
                pending.off + static_cast<int64_t>(pending.data.size()) <= event.off + event.size) {
              change.durable = true;
            }
          }
        }
        break;
      }
      case Event::kCreate:
        // A created file gets an empty model, so it shows as empty until it is written.
        files[event.file];
        pending_dir.push_back(i);
        break;
      case Event::kRename:
        pending_dir.push_back(i);
        break;
      case Event::kDirSync:
        durable_dir = dir_after(pending_dir.size());
        pending_dir.clear();
        break;
      case Event::kMark:
        // A mark changes no disk state, so no cut is taken after it, not even when it is the last
        // event.
        continue;
    }
    // With stride 3, cuts follow the 3rd, 6th, ... events and the final one; |cut| counts the
    // events before the cut.
    if ((i + 1) % options.stride != 0 && i + 1 != events.size()) continue;
    const size_t cut = i + 1;
    // The unsynced changes of every file, for the picks below.
    std::vector<size_t> unsynced;
    std::vector<size_t> unsynced_writes;
    for (const auto& [id, model] : files) {
      for (const PendingChange& change : model.pending) {
        if (change.durable) continue;
        unsynced.push_back(change.index);
        if (events[change.index].kind == Event::kWrite) unsynced_writes.push_back(change.index);
      }
    }
    const auto full_dir = dir_after(pending_dir.size());
    // "none" also uses the durable directory, so files created since the last directory sync are
    // absent there.
    emit(cut, "none", durable_dir, [](size_t) { return Take::kSkip; });
    emit(cut, "all", full_dir, [](size_t) { return Take::kApply; });
    emit(cut, "reserved-tail", full_dir, [](size_t) { return Take::kApply; }, true);
    // Only strict prefixes are emitted, since the full prefix is the "all" state.
    for (size_t prefix = 0; prefix < pending_dir.size(); prefix++) {
      emit(cut, "dir-prefix", dir_after(prefix), [](size_t) { return Take::kApply; });
    }
    // With nothing unsynced, every random variant below would equal "all".
    if (unsynced.empty()) continue;
    for (int n = 0; n < options.num_subsets; n++) {
      std::set<size_t> chosen;
      for (size_t index : unsynced) {
        if (rng() % 2 == 0) chosen.insert(index);
      }
      emit(cut, "subset", full_dir, [&](size_t index) {
        return chosen.count(index) > 0 ? Take::kApply : Take::kSkip;
      });
    }
    for (int n = 0; n < options.num_drops; n++) {
      // The same change may be dropped twice; the repeat is then skipped by the digest check.
      const size_t dropped = unsynced[rng() % unsynced.size()];
      emit(cut, "drop", full_dir, [&](size_t index) {
        return index == dropped ? Take::kSkip : Take::kApply;
      });
    }
    if (unsynced_writes.empty()) continue;
    for (int n = 0; n < options.num_torn; n++) {
      for (const Take torn : {Take::kTorn512, Take::kTorn4K}) {
        // Log indices order changes across files, so changes before the victim are applied, and
        // later ones are kept or skipped together on one draw.
        const size_t victim = unsynced_writes[rng() % unsynced_writes.size()];
        // The changes after the torn one are dropped or kept at random.
        const bool keep_later = rng() % 2 == 0;
        emit(cut, torn == Take::kTorn512 ? "torn512" : "torn4k", full_dir, [&](size_t index) {
          if (index == victim) return torn;
          return index < victim || keep_later ? Take::kApply : Take::kSkip;
        });
      }
    }
  }
}

std::map<std::string, Expectation::Accept> Expectation::At(const std::vector<Event>& events,
                                                           size_t cut) const {
  // |begun| ends one past the last operation marked before the cut, and |synced| at the value
  // |begun| had at the last Synchronize(true) mark. Marks 0, 1, kSynced, 2 give synced 2 and begun
  // 3.
  size_t begun = 0;
  size_t synced = 0;
  for (size_t i = 0; i < cut && i < events.size(); i++) {
    const Event& event = events[i];
    if (event.kind != Event::kMark) continue;
    if (event.mark == kSynced) {
      synced = begun;
    } else {
      begun = static_cast<size_t>(event.mark) + 1;
    }
  }
  std::map<std::string, std::optional<std::string>> state;
  for (size_t i = 0; i < synced; i++) state[ops_[i].key] = ops_[i].value;
  std::map<std::string, Accept> result;
  for (const std::string& key : keys_) {
    Accept& accept = result[key];
    const auto it = state.find(key);
    if (it != state.end() && it->second.has_value()) {
      accept.values.push_back(*it->second);
      accept.synced_present = true;
    } else {
      accept.absent = true;
    }
  }
  // Each operation begun after the sync, whether it landed or not, adds its value or allows
  // absence. With Set a=1, Set a=2, sync, Remove a, key a accepts "2" or absent.
  for (size_t i = synced; i < begun; i++) {
    Accept& accept = result[ops_[i].key];
    if (ops_[i].value.has_value()) {
      accept.values.push_back(*ops_[i].value);
    } else {
      accept.absent = true;
    }
  }
  return result;
}

}  // namespace powercut
}  // namespace morvel
