#pragma once

// Symbolication of a crash report at the next launch: every return address recorded in the
// report's crash files is matched to the image that held it when the run crashed (its
// "binary_images.qcrrecord" journal of loads and unloads), that image is found among the images
// loaded now by its UUID, and the address is named from the image file's symbols (".symtab", else ".dynsym")
// or, failing those, by the loader (dladdr). C++ names are demangled. Each crash file with a
// "threads" section gets a companion, "<file>.symbolicated", with one "threads" section: an
// array per thread, an object per frame with "symbol", "raw_symbol" (only when it differs),
// "offset" and "library".
//
// A failure skips the image, frame or file concerned; the report is sent either way.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenda/crashnest/qcr_internal_report.h"
#include "quenda/crashnest/qnd_exception_model.h"

namespace kv::quenda {

class QCRELFBinary;
class QCRLoadedImages;

using QCRThreadArray = std::vector<std::vector<QNDStackFrame>>;

class QCRSymbolResolver {
 public:
  explicit QCRSymbolResolver(const QCRLoadedImages& loaded_images);
  ~QCRSymbolResolver();

  // The images a binary-images journal leaves loaded, by base: its "load" entries that carry a
  // base and a size, less each one that a later "unload" entry of the same base removed (another
  // image may be loaded at the address of one unloaded before). False, logged, for an empty path
  // or a file without sections.
  bool loadBinaryImagesFromFile(const std::string& path);
  const std::vector<nlohmann::json>& binaryImages() const { return binary_images_; }
  // The first entry whose range holds `pc`.
  const nlohmann::json* loadedBinaryImageForPC(std::uint64_t pc) const;
  // Names the frame (symbol, raw symbol, offset, library); false when it stays unresolved.
  bool updateStackFrame(QNDStackFrame& frame);

 private:
  struct Symbol {
    std::string name;
    std::uintptr_t start = 0;
  };
  std::optional<Symbol> lookUp(const std::string& path, std::uintptr_t slide, std::uintptr_t address);

  const QCRLoadedImages& loaded_images_;
  std::vector<nlohmann::json> binary_images_;
  // Image files opened so far, by path (null for one that could not be read).
  std::map<std::string, std::unique_ptr<QCRELFBinary>> binaries_;
};

// Names starting "_Z" through the C++ demangler, "__Z" as a block of a C++ function
// ("__Z3foov_block_invoke" is "foo()_block_invoke"); nothing for other names or when the
// demangler refuses.
std::optional<std::string> QCRDemangleSymbol(const std::string& symbol);
std::optional<std::string> QCRDemangleCppSymbol(const std::string& symbol);
std::optional<std::string> QCRDemangleBlockInvokeCppSymbol(const std::string& symbol);

// The frames of the first "threads" section of a record file; nothing without one.
std::optional<QCRThreadArray> QCRThreadArrayFromFile(const std::string& path);
// The three passes over a thread array; each stops early once `cancelled` is set.
void QCRSymbolicateFrames(QCRThreadArray& threads, QCRSymbolResolver& resolver, const std::atomic<bool>& cancelled);
void QCRDemangleFrames(QCRThreadArray& threads, const std::atomic<bool>& cancelled);
bool QCRSerializeSymbolicatedFrames(const QCRThreadArray& threads, const std::string& output_path,
                                    const std::atomic<bool>& cancelled);

// Symbolicates the crash files of one report, on the calling thread.
class QCRProcessReportOperation {
 public:
  QCRProcessReportOperation(QCRInternalReport report, QCRSymbolResolver& resolver)
      : report_(std::move(report)), resolver_(resolver) {}

  void main();
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }
  std::string binaryImagePath() const { return report_.binaryImagePath(); }
  // False when the file has no threads or the companion could not be written.
  bool symbolicateFile(const std::string& path);

 private:
  QCRInternalReport report_;
  QCRSymbolResolver& resolver_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace kv::quenda
