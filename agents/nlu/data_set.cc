// Data folders: listing, bounded reading of the locale and model files, and
// the sets of locales they give.
#include "intent_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora {
namespace nlu {

namespace {

// Reads a regular file of at most kMaxDataFileBytes below an open folder.
// O_NONBLOCK keeps a FIFO planted under a data file name from blocking us.
bool ReadDataFile(int dir_fd, const std::string &name, size_t max_bytes, std::string *content, std::string *error) {
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = name + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    *error = name + ": not a regular file";
  } else if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    *error = name + ": larger than " + std::to_string(max_bytes) + " bytes";
    ok = false;
  }
  content->clear();
  // One buffer of the file's size: a model file is megabytes, and growing
  // the text block by block would leave the heap that much larger.
  if (ok) content->reserve(static_cast<size_t>(st.st_size));
  while (ok) {
    char buf[65536];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = name + ": " + strerror(errno);
      ok = false;
    } else if (got == 0) {
      break;
    } else if (content->size() + static_cast<size_t>(got) > max_bytes) {
      *error = name + ": grew past the size limit";
      ok = false;
    } else {
      content->append(buf, static_cast<size_t>(got));
    }
  }
  close(fd);
  return ok;
}

// Languages written in another script than Latin: an utterance in Latin
// script under one of them is English (a recogniser or keyboard left in
// English), not a misspelling of the language.
bool WrittenInOtherScript(const std::string &locale) {
  static const char *const kLanguages[] = {"ar", "bg", "el", "fa", "he", "hi", "ja", "ko", "ru", "th", "uk", "zh"};
  std::string language = locale.substr(0, locale.find('-'));
  for (const char *l : kLanguages)
    if (language == l) return true;
  return false;
}

// The locale file's model: patterns, or the trained models it names.
std::shared_ptr<const LocaleModel> LoadLocale(int dir_fd, const std::string &name, const std::string &locale,
                                              DataTrust trust, std::string *why) {
  std::string content;
  if (!ReadDataFile(dir_fd, name, kMaxDataFileBytes, &content, why)) return nullptr;
  std::shared_ptr<const LocaleModel> model;
  if (trust == DataTrust::kInstalled && LocaleModel::NamesTrainedModels(content)) {
    auto read = [dir_fd](const std::string &file, std::string *bytes, std::string *error) {
      return ReadDataFile(dir_fd, file, kMaxModelFileBytes, bytes, error);
    };
    model = LocaleModel::ParseTrained(content, locale, read, why);
    // The file buffers, megabytes each, were freed between the models'
    // allocations; the allocator keeps such holes unless told to give them
    // back, and the agent would stay that much larger for its lifetime.
    malloc_trim(0);
  } else {
    model = LocaleModel::Parse(content, locale, why);
  }
  if (!model) *why = name + ": " + *why;
  return model;
}

}  // namespace

FolderStatus DataSet::LoadFolder(const std::string &dir, DataSet *out, std::string *error, DataTrust trust) {
  if (dir.empty()) return FolderStatus::kNoData;
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return FolderStatus::kNoData;
  DIR *d = fdopendir(dir_fd);
  if (d == nullptr) {
    close(dir_fd);
    return FolderStatus::kNoData;
  }
  // The first kMaxLocalesPerFolder locale file names in sorted order; a
  // folder with many more entries costs time, never memory.
  std::vector<std::string> names;
  while (struct dirent *ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0 ||
        !IsLocaleName(name.substr(0, name.size() - 5)))
      continue;
    if (names.size() == kMaxLocalesPerFolder) {
      if (name >= names.back()) continue;
      names.pop_back();
    }
    names.insert(std::upper_bound(names.begin(), names.end(), name), name);
  }

  DataSet loaded;
  FolderStatus status = names.empty() ? FolderStatus::kNoData : FolderStatus::kLoaded;
  for (const std::string &name : names) {
    std::string why;
    std::shared_ptr<const LocaleModel> model = LoadLocale(dirfd(d), name, name.substr(0, name.size() - 5), trust, &why);
    if (!model) {
      *error = why;
      status = FolderStatus::kInvalid;
      break;
    }
    loaded.Add(std::move(model));
  }
  closedir(d);
  if (status == FolderStatus::kLoaded) *out = std::move(loaded);
  return status;
}

void DataSet::Add(std::shared_ptr<const LocaleModel> model) {
  std::string locale = model->locale();
  models_[locale] = std::move(model);
}

DataSet DataSet::OverlaidWith(const DataSet &top) const {
  DataSet result = *this;
  for (const auto &[locale, model] : top.models_) result.models_[locale] = model;
  return result;
}

bool DataSet::HasLocale(const std::string &locale) const { return models_.count(locale) != 0; }

std::vector<std::string> DataSet::Locales() const {
  std::vector<std::string> out;
  for (const auto &entry : models_) out.push_back(entry.first);
  return out;
}

const LocaleModel *DataSet::Find(const std::string &locale) const {
  auto it = models_.find(locale);
  return it == models_.end() ? nullptr : it->second.get();
}

std::optional<Match> DataSet::Understand(const std::string &locale, const std::string &utterance) const {
  const LocaleModel *model = Find(locale);
  if (model == nullptr) return std::nullopt;
  std::optional<Match> m = model->Best(utterance);
  if (m && m->confidence >= model->threshold()) return m;
  if (!model->encoder_fallback().empty() && HasOtherScript(utterance)) {
    const LocaleModel *fallback = Find(model->encoder_fallback());
    if (fallback == nullptr || fallback == model) return std::nullopt;
    m = fallback->BestOfIntentEncoder(utterance);
    if (!m || m->confidence < model->encoder_fallback_threshold()) return std::nullopt;
    return m;
  }
  const LocaleModel *english = Find("en-US");
  if (english == nullptr || english == model || !WrittenInOtherScript(locale) || !IsLatinScript(utterance))
    return std::nullopt;
  m = english->Best(utterance);
  if (!m || m->confidence < english->threshold()) return std::nullopt;
  return m;
}

}  // namespace nlu
}  // namespace velmora
