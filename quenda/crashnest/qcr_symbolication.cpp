/*
 * Symbolicates the stacks of a crash report on a later launch. QCRProcessReportOperation::main
 * first has the resolver rebuild, from the binary-images journal, the list of images that were
 * loaded when the run crashed; only then can frames be resolved, because loadedBinaryImageForPC
 * relies on every kept entry having a base and a size. Each symbolicatable file is then read into
 * a thread array, its frames are named through updateStackFrame, raw names are demangled, and the
 * result is written to a companion file. The resolver maps a recorded PC to its journal entry,
 * that entry's UUID to an image loaded now, and the translated address to a symbol. Image files
 * opened along the way stay cached in binaries_ for every file of the report, and all passes watch
 * the operation's cancelled flag.
 */
#include "quenda/crashnest/qcr_symbolication.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "quenda/crashnest/qcr_elf.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_loaded_images.h"
#include "quenda/crashnest/qcr_sdk_log.h"

namespace kv::quenda {

namespace {

// Accepts a non-negative integer whether JSON stores it as unsigned or as signed: 7 stored signed
// gives 7, while -1, 2.5, a string or a missing key give nothing.
std::optional<std::uint64_t> unsignedMember(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) {
    if (found != object.end() && found->is_number_integer() && found->get<std::int64_t>() >= 0) {
      return found->get<std::uint64_t>();
    }
    return std::nullopt;
  }
  return found->get<std::uint64_t>();
}

// Only the final component is kept: "/usr/lib/libc.so.6" gives "libc.so.6", and a path ending in a
// separator gives an empty string.
std::string lastPathComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

// Only a reference is kept, so the loaded-images object must outlive the resolver.
QCRSymbolResolver::QCRSymbolResolver(const QCRLoadedImages& loaded_images) : loaded_images_(loaded_images) {}
QCRSymbolResolver::~QCRSymbolResolver() = default;

bool QCRSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
  if (path.empty()) return false;
  const auto sections = QCRFileReadSections(path, false);
  // A missing file, a non-array or an empty array fails before the clear below, so the list from
  // an earlier successful call survives the failure.
  if (!sections || !sections->is_array() || sections->empty()) {
    QCRErrorLog("Failed to read binary image file {}", path);
    return false;
  }
  binary_images_.clear();
  for (const nlohmann::json& section : *sections) {
    if (!section.is_object()) continue;
    if (const auto unload = section.find("unload"); unload != section.end() && unload->is_object()) {
      // The image at that base is gone: a later one may be loaded at the same address.
      const auto base = unsignedMember(*unload, "base");
      // The search runs from the back, so an unload removes the most recent load at that base;
      // std::next(...).base() turns the reverse iterator into the forward iterator of that same
      // element for erase.
      const auto loaded = std::find_if(binary_images_.rbegin(), binary_images_.rend(),
                                       [&](const nlohmann::json& image) { return unsignedMember(image, "base") == base; });
      if (base && loaded != binary_images_.rend()) binary_images_.erase(std::next(loaded).base());
      continue;
    }
    const auto load = section.find("load");
    if (load == section.end() || !load->is_object()) continue;
    // Entries without both fields are dropped here, which is what lets the sort below and
    // loadedBinaryImageForPC dereference unsignedMember without checking.
    if (!unsignedMember(*load, "base") || !unsignedMember(*load, "size")) continue;
    binary_images_.push_back(*load);
  }
  // The stable sort keeps journal order among equal bases, and loadedBinaryImageForPC returns the
  // first hit, so with overlapping ranges the lower base wins and, at equal bases, the earlier
  // load wins.
  std::stable_sort(binary_images_.begin(), binary_images_.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return *unsignedMember(a, "base") < *unsignedMember(b, "base");
  });
  return true;
}

const nlohmann::json* QCRSymbolResolver::loadedBinaryImageForPC(std::uint64_t pc) const {
  for (const nlohmann::json& image : binary_images_) {
    const std::uint64_t base = *unsignedMember(image, "base");
    const std::uint64_t size = *unsignedMember(image, "size");
    // Comparing pc - base against size avoids overflowing base + size: with base 0x1000 and size
    // 0x200, pc 0x11ff matches and 0x1200 does not.
    if (base <= pc && pc - base < size) return &image;
  }
  return nullptr;
}

std::optional<QCRSymbolResolver::Symbol> QCRSymbolResolver::lookUp(const std::string& path, std::uintptr_t slide,
                                                                   std::uintptr_t address) {
  // A failed open is cached as null, so an unreadable file is tried only once; an empty path stays
  // null and goes straight to the loader.
  auto [entry, inserted] = binaries_.try_emplace(path);
  if (inserted && !path.empty()) entry->second = QCRELFBinary::ELFBinaryWithPath(path);
  if (entry->second) {
    // The symbol table is in file addresses, so the slide is removed for the search and added back
    // to the start: with slide 0x7f0000000000, address 0x7f0000001234 is searched as 0x1234.
    if (const QCRELFSymbol* symbol = QCRELFFindSymbol(entry->second->symbols(), address - slide)) {
      return Symbol{symbol->name, static_cast<std::uintptr_t>(symbol->value + slide)};
    }
  }
  // The loader knows the exported names of the images of this process.
  Dl_info info{};
  // This fallback looks up the runtime address in the current process and needs both a name and a
  // symbol address.
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    return Symbol{info.dli_sname, reinterpret_cast<std::uintptr_t>(info.dli_saddr)};
  }
  return std::nullopt;
}

bool QCRSymbolResolver::updateStackFrame(QNDStackFrame& frame) {
  if (frame.address == 0) return false;
  const nlohmann::json* recorded = loadedBinaryImageForPC(frame.address);
  if (recorded == nullptr) return false;
  const auto uuid = recorded->find("uuid");
  if (uuid == recorded->end() || !uuid->is_string()) return false;
  const auto loaded = loaded_images_.imageForUUID(uuid->get<std::string>());
  if (!loaded) return false;

  // Moves the PC from the crashed run's base to the base of the same image now: recorded base
  // 0x5000, pc 0x5123 and current base 0x9000 give 0x9123.
  const std::uintptr_t local = loaded->base + (frame.address - *unsignedMember(*recorded, "base"));
  auto symbol = lookUp(loaded->path, loaded->slide, local);
  if (!symbol) return false;
  if (symbol->start == local) {
    // A return address just past a call that ends the previous function.
    symbol = lookUp(loaded->path, loaded->slide, local - 2);
    if (!symbol) return false;
  }
  // Both fields get the mangled name; QCRDemangleFrames later replaces only symbol, and
  // serialization writes raw_symbol only when the two differ.
  frame.symbol = symbol->name;
  frame.rawSymbol = symbol->name;
  // After a retry, the offset is still measured from the original address, so it is positive; when
  // the start equals that address, any previous offset of the frame is left as it was.
  if (symbol->start < local) frame.offset = local - symbol->start;

  std::string library;
  // The path recorded in the crashed run's journal is preferred; the path of the image loaded now
  // is used only when the journal has none.
  if (const auto path = recorded->find("path"); path != recorded->end() && path->is_string() &&
                                                 !path->get_ref<const std::string&>().empty()) {
    library = lastPathComponent(path->get<std::string>());
  } else {
    library = lastPathComponent(loaded->path);
  }
  if (library.empty()) {
    QCRSDKLogWarn("Could not find library path\n");
  } else {
    frame.library = library;
  }
  return true;
}

std::optional<std::string> QCRDemangleCppSymbol(const std::string& symbol) {
  int status = 0;
  // The demangler allocates its result with malloc; a non-zero status means it refused the name,
  // and std::free is a no-op on null.
  char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (demangled == nullptr || status != 0) {
    std::free(demangled);
    return std::nullopt;
  }
  std::string result(demangled);
  std::free(demangled);
  return result;
}

// Strips the leading underscore and everything from the last "_block_invoke", demangles what
// remains, and re-appends the suffix: "__Z3foov_block_invoke_2" gives "foo()_block_invoke_2".
std::optional<std::string> QCRDemangleBlockInvokeCppSymbol(const std::string& symbol) {
  static constexpr std::string_view kBlockInvoke = "_block_invoke";
  const std::size_t at = symbol.rfind(kBlockInvoke);
  if (at == std::string::npos || at < 5) return std::nullopt;
  const auto demangled = QCRDemangleCppSymbol(symbol.substr(1, at - 1));
  if (!demangled) return std::nullopt;
  return *demangled + symbol.substr(at);
}

std::optional<std::string> QCRDemangleSymbol(const std::string& symbol) {
  // rfind with position 0 is a prefix test; a name beginning "__Z" fails the "_Z" test because its
  // second character is an underscore.
  if (symbol.rfind("_Z", 0) == 0) return QCRDemangleCppSymbol(symbol);
  if (symbol.rfind("__Z", 0) == 0) return QCRDemangleBlockInvokeCppSymbol(symbol);
  return std::nullopt;
}

// Only the first section that has a "threads" key is used. A non-array value there gives an empty
// array rather than nothing. Every thread entry yields one vector, empty when it is malformed, so
// thread positions are preserved, and non-numeric addresses are dropped.
std::optional<QCRThreadArray> QCRThreadArrayFromFile(const std::string& path) {
  const auto sections = QCRFileReadSections(path, false);
  if (!sections || !sections->is_array()) return std::nullopt;
  for (const nlohmann::json& section : *sections) {
    if (!section.is_object()) continue;
    const auto threads = section.find("threads");
    if (threads == section.end()) continue;
    QCRThreadArray out;
    if (!threads->is_array()) return out;
    for (const nlohmann::json& thread : *threads) {
      std::vector<QNDStackFrame> frames;
      const auto trace = thread.is_object() ? thread.find("stacktrace") : thread.end();
      if (thread.is_object() && trace != thread.end() && trace->is_array()) {
        for (const nlohmann::json& address : *trace) {
          if (address.is_number_unsigned() || address.is_number_integer()) {
            frames.push_back(QNDStackFrame::stackFrameWithAddress(address.get<std::uint64_t>()));
          }
        }
      }
      out.push_back(std::move(frames));
    }
    return out;
  }
  return std::nullopt;
}

// Stops in the middle of a thread once cancelled; frames the resolver cannot name keep only their
// address, because its result is ignored.
void QCRSymbolicateFrames(QCRThreadArray& threads, QCRSymbolResolver& resolver, const std::atomic<bool>& cancelled) {
  for (auto& thread : threads) {
    for (QNDStackFrame& frame : thread) {
      if (cancelled) return;
      resolver.updateStackFrame(frame);
    }
  }
}

void QCRDemangleFrames(QCRThreadArray& threads, const std::atomic<bool>& cancelled) {
  for (auto& thread : threads) {
    for (QNDStackFrame& frame : thread) {
      if (cancelled) return;
      // Frames left unresolved have no raw symbol, and names that are not mangled keep their
      // symbol unchanged.
      if (!frame.rawSymbol) continue;
      if (auto demangled = QCRDemangleSymbol(*frame.rawSymbol)) frame.symbol = std::move(*demangled);
    }
  }
}

bool QCRSerializeSymbolicatedFrames(const QCRThreadArray& threads, const std::string& output_path,
                                    const std::atomic<bool>& cancelled) {
  QCRFile file;
  if (!QCRFileInitWithPathMode(&file, output_path.c_str(), false, true)) {
    QCRErrorLog("Failed to create output file");
    return false;
  }
  QCRFileWriteSectionStart(&file, "threads");
  QCRFileWriteArrayStart(&file);
  for (const auto& thread : threads) {
    // Cancellation is checked only between threads, and the arrays and section are still closed,
    // so a cancelled run leaves a well-formed but shorter file and reports the close result.
    if (cancelled) break;
    QCRFileWriteArrayStart(&file);
    for (const QNDStackFrame& frame : thread) {
      QCRFileWriteHashStart(&file);
      QCRFileWriteHashEntryNSString(&file, "symbol", frame.symbol);
      if (frame.rawSymbol != frame.symbol) QCRFileWriteHashEntryNSString(&file, "raw_symbol", frame.rawSymbol);
      QCRFileWriteHashEntryUint64(&file, "offset", frame.offset);
      QCRFileWriteHashEntryNSString(&file, "library", frame.library);
      QCRFileWriteHashEnd(&file);
    }
    QCRFileWriteArrayEnd(&file);
  }
  QCRFileWriteArrayEnd(&file);
  QCRFileWriteSectionEnd(&file);
  return QCRFileClose(&file);
}

// The companion is written next to the input, at the input path plus ".symbolicated".
bool QCRProcessReportOperation::symbolicateFile(const std::string& path) {
  auto threads = QCRThreadArrayFromFile(path);
  if (!threads) return false;
  QCRSymbolicateFrames(*threads, resolver_, cancelled_);
  QCRDemangleFrames(*threads, cancelled_);
  return QCRSerializeSymbolicatedFrames(*threads, path + ".symbolicated", cancelled_);
}

void QCRProcessReportOperation::main() {
  // Without a readable journal, no file of the report is symbolicated; cancellation is also
  // checked before each file and inside every pass.
  if (!resolver_.loadBinaryImagesFromFile(binaryImagePath())) return;
  report_.enumerateSymbolicatableFilesInContent([&](const std::string& path) {
    if (!cancelled_) symbolicateFile(path);
  });
}

}  // namespace kv::quenda
