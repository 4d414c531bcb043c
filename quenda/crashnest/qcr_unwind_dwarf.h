#pragma once

// DWARF call-frame information for the unwinder (qcr_unwind.h): parsing of ".eh_frame" records
// (CIE and FDE), the search table of ".eh_frame_hdr" that finds the FDE of an address, the
// call-frame instructions that build a frame's rule set, and the expression machine that the
// expression rules run. x86-64 System V register numbers: 0 rax, 1 rdx, 2 rcx, 3 rbx, 4 rsi,
// 5 rdi, 6 rbp, 7 rsp, 8-15 r8-r15, 16 the return address (rip).
//
// Everything here runs at crash time: no allocation, no locks, and every read of process memory
// goes through the checked read (QCRReadMemory), so a damaged table fails the frame instead of
// faulting. Cursors are addresses in this process; every parser reads at its cursor and advances
// it. Diagnostics go to the SDK log.
//
// The instruction set is the full one that compilers emit on this platform: besides the basic
// offset/register/CFA rules, remember_state and restore_state (a fixed stack of 16 saved rule
// sets), restore and restore_extended (back to the CIE's rule), offset_extended and its _sf form,
// val_offset and its _sf form, undefined, def_cfa_sf and def_cfa_offset_sf, and GNU_args_size
// (which changes no rule). A return address that is undefined marks the outermost frame: the
// computed PC is 0, which ends the walk.

#include <ucontext.h>

#include <cstddef>
#include <cstdint>

namespace kv::quenda {

inline constexpr std::uint64_t kQCRDwarfRegisterCount = 17;
inline constexpr std::uint64_t kQCRDwarfReturnAddressRegister = 16;
inline constexpr std::size_t kQCRDwarfExpressionStackSize = 100;
inline constexpr std::size_t kQCRDwarfRememberedStateDepth = 16;

// --- Reading at a cursor ---------------------------------------------------------------------

// How many checked reads of process memory the unwinder's table readers (the parsers, the rules
// and the expression machine here, and the compact-unwind index walk) have made in this process;
// tests and benchmarks hold damaged tables to a few.
std::uint64_t QCRDwarfReadCount();

// The bytes of a block of process memory that ends at `end` (a section, a record, a record's
// instructions, an index), fetched a window at a time: a record of a few hundred bytes costs one
// checked read and a long one one per kilobyte, not one per byte. Nothing at or past the end is
// read. A window stops at the end of its page unless the value asked for runs on, so that a block
// ending just before memory that cannot be read is still read whole. A value is at most a window.
class QCRUnwindBlockReader {
 public:
  explicit QCRUnwindBlockReader(std::uintptr_t end) : end_(end) {}

  std::uintptr_t end() const { return end_; }
  // Narrows the block to end at `end` (a record found to end before its section does).
  void narrow(std::uintptr_t end) { end_ = end < end_ ? end : end_; }
  // The `length` bytes at `address`; false when they run past the end or cannot be read.
  bool read(std::uintptr_t address, void* destination, std::size_t length);

 private:
  std::uintptr_t end_;
  std::uintptr_t start_ = 0;
  std::size_t count_ = 0;
  std::uint8_t window_[1024];
};

bool QCRParseUint8AndAdvance(std::uintptr_t* cursor, std::uint8_t* value);
bool QCRParseUint16AndAdvance(std::uintptr_t* cursor, std::uint16_t* value);
bool QCRParseInt16AndAdvance(std::uintptr_t* cursor, std::int16_t* value);
bool QCRParseUint32AndAdvance(std::uintptr_t* cursor, std::uint32_t* value);
bool QCRParseInt32AndAdvance(std::uintptr_t* cursor, std::int32_t* value);
bool QCRParseUint64AndAdvance(std::uintptr_t* cursor, std::uint64_t* value);
bool QCRParseInt64AndAdvance(std::uintptr_t* cursor, std::int64_t* value);
bool QCRParsePointerAndAdvance(std::uintptr_t* cursor, std::uintptr_t* value);
// Little-endian groups of 7 bits; at most 10 bytes (a full 64-bit value).
bool QCRParseULEB128AndAdvance(std::uintptr_t* cursor, std::uint64_t* value);
bool QCRParseLEB128AndAdvance(std::uintptr_t* cursor, std::int64_t* value);
// Copies the NUL-terminated string at the cursor into `buffer` (which must hold it with its NUL)
// and moves past the NUL.
bool QCRParseStringAndAdvance(std::uintptr_t* cursor, char* buffer, std::size_t capacity);
// A 32-bit record length, or 0xFFFFFFFF and the 64-bit length that follows.
bool QCRParseRecordLengthAndAdvance(std::uintptr_t* cursor, std::uint64_t* length);
// A pointer in the given DW_EH_PE encoding: 0xFF omitted (0); formats absptr, uleb128, udata2/4/8,
// sleb128, sdata2/4/8; applied absolutely or relative to the field's address; 0x80 reads the
// final value through the computed address.
bool QCRParseAddressWithEncodingAndAdvance(std::uintptr_t* cursor, std::uint8_t encoding, std::uintptr_t* value);

// --- Records ---------------------------------------------------------------------------------

struct QCRDwarfCIERecord {
  std::uint64_t length = 0;
  std::uint8_t version = 0;
  char augmentation[16] = {};
  std::uint64_t codeAlignmentFactor = 0;
  std::int64_t dataAlignmentFactor = 0;
  std::uint64_t returnAddressRegister = 0;
  std::uint8_t pointerEncoding = 0;
  std::uint8_t lsdaEncoding = 0xFF;
  std::uint8_t personalityEncoding = 0xFF;
  std::uintptr_t personalityAddress = 0;
  bool signalFrame = false;
  std::uintptr_t instructions = 0;
  std::uint64_t instructionsLength = 0;
};

struct QCRDwarfFDERecord {
  std::uint64_t length = 0;
  std::uint64_t ciePointer = 0;
  std::uintptr_t startAddress = 0;
  std::uint64_t rangeSize = 0;
  std::uintptr_t instructions = 0;
  std::uint64_t instructionsLength = 0;
};

struct QCRDwarfCFIRecord {
  QCRDwarfCIERecord cie;
  QCRDwarfFDERecord fde;
};

// A record lies within the memory it was found in (its ".eh_frame" section, or the image mapped
// around it), which ends at `end`: a record whose length runs past that is refused, and nothing
// at or past it is read. A record's instructions, which end with it, are bound by it in turn.
// The FDE's CIE is looked for within the same bound.
bool QCRDwarfParseCIERecord(QCRDwarfCIERecord* cie, std::uintptr_t address, std::uintptr_t end);
bool QCRDwarfParseFDERecord(QCRDwarfFDERecord* fde, QCRDwarfCIERecord* cie, std::uintptr_t address,
                            std::uintptr_t end);
bool QCRDwarfParseCFIFromFDERecord(QCRDwarfCFIRecord* cfi, std::uintptr_t fde_address, std::uintptr_t end);
bool QCRDwarfParseCFIFromFDERecordOffset(QCRDwarfCFIRecord* cfi, std::uintptr_t eh_frame, std::uintptr_t fde_offset,
                                         std::uintptr_t end);
bool QCRDwarfCIEIsValid(const QCRDwarfCIERecord* cie);
bool QCRDwarfCIEHasAugmentationData(const QCRDwarfCIERecord* cie);

// The FDE covering `pc`, through the binary-search table of the ".eh_frame_hdr" at `header`.
bool QCRDwarfFindFDEWithHeader(std::uintptr_t header, std::uintptr_t pc, std::uintptr_t* fde_address);

// --- Rules -----------------------------------------------------------------------------------

enum QCRDwarfRegisterLocation : std::uint8_t {
  kQCRDwarfRegisterUnused = 0,
  kQCRDwarfRegisterAtCFAOffset = 1,
  kQCRDwarfRegisterCFAPlusOffset = 2,
  kQCRDwarfRegisterInRegister = 3,
  kQCRDwarfRegisterAtExpression = 4,
  kQCRDwarfRegisterIsExpression = 5,
  kQCRDwarfRegisterUndefined = 6,
};

struct QCRDwarfRegisterRule {
  std::uint8_t location = kQCRDwarfRegisterUnused;
  // An offset, a register number or the address of an expression block (ULEB128 length, bytes).
  std::int64_t value = 0;
};

struct QCRDwarfState {
  std::uint64_t cfaRegister = 0;
  std::int64_t cfaOffset = 0;
  // The CFA's expression block; 0 for register + offset.
  std::uintptr_t cfaExpression = 0;
  QCRDwarfRegisterRule registers[kQCRDwarfRegisterCount];
};

// Runs the instructions in [instructions, instructions + length) into `state` while the location
// is at or before `pc_offset` (rows start where an advance lands, so the row that begins exactly
// at the target applies to it). `initial` is the state after the CIE's instructions (for
// restore); null while running them. The instructions are read a kilobyte per checked read at
// most, and never past their end.
bool QCRDwarfInstructionsEnumerate(std::uintptr_t instructions, std::uint64_t length, const QCRDwarfCFIRecord* cfi,
                                   std::int64_t pc_offset, QCRDwarfState* state, const QCRDwarfState* initial);
// The caller's registers from the current ones, by the CFI's rules at the current PC: the
// rules at that PC (QCRDwarfUnwindComputeState), then applied (QCRDwarfUnwindApplyState). The
// rules depend on the PC alone, so a walk may keep them for a PC that comes again.
bool QCRDwarfUnwindComputeRegisters(const QCRDwarfCFIRecord* cfi, ucontext_t* registers);
bool QCRDwarfUnwindComputeState(const QCRDwarfCFIRecord* cfi, std::uintptr_t pc, QCRDwarfState* state);
bool QCRDwarfUnwindApplyState(const QCRDwarfState* state, ucontext_t* registers);
bool QCRDwarfGetCFA(const QCRDwarfState* state, const ucontext_t* registers, std::uintptr_t* cfa);
bool QCRDwarfUnwindAssignRegisters(const QCRDwarfState* state, const ucontext_t* registers, std::uintptr_t cfa,
                                   ucontext_t* output);
bool QCRDwarfUnwindGetRegisterValue(const ucontext_t* registers, std::uint64_t number, std::uintptr_t* value);
bool QCRDwarfUnwindSetRegisterValue(ucontext_t* registers, std::uint64_t number, std::uintptr_t value);

// --- Expressions -----------------------------------------------------------------------------

struct QCRDwarfExpressionStack {
  std::uint64_t buffer[kQCRDwarfExpressionStackSize];
  // The number of entries; kQCRDwarfExpressionStackSize + 1 marks an invalid stack.
  std::size_t count = 0;
};

struct QCRDwarfExpressionMachine {
  QCRDwarfExpressionStack stack;
  std::uintptr_t cursor = 0;
  std::uintptr_t end = 0;
  const ucontext_t* registers = nullptr;
};

void QCRDwarfExpressionStackInit(QCRDwarfExpressionStack* stack);
bool QCRDwarfExpressionStackIsValid(const QCRDwarfExpressionStack* stack);
// A push onto a full stack or a pop from an empty one invalidates it.
void QCRDwarfExpressionStackPush(QCRDwarfExpressionStack* stack, std::uint64_t value);
std::uint64_t QCRDwarfExpressionStackPeek(const QCRDwarfExpressionStack* stack);
std::uint64_t QCRDwarfExpressionStackPop(QCRDwarfExpressionStack* stack);

bool QCRDwarfExpressionMachineInit(QCRDwarfExpressionMachine* machine, std::uintptr_t expression,
                                   const ucontext_t* registers, std::uint64_t initial_value);
bool QCRDwarfExpressionMachinePrepareForExecution(QCRDwarfExpressionMachine* machine);
bool QCRDwarfExpressionMachineIsFinished(const QCRDwarfExpressionMachine* machine);
bool QCRDwarfExpressionMachineGetResult(const QCRDwarfExpressionMachine* machine, std::uint64_t* result);
bool QCRDwarfExpressionMachineExecuteNextOpcode(QCRDwarfExpressionMachine* machine);
// Runs the expression block at `expression` (ULEB128 length, then the opcodes) with
// `initial_value` pushed first; the result is the top of the stack.
bool QCRDwarfEvalulateExpression(std::uintptr_t expression, const ucontext_t* registers, std::uint64_t initial_value,
                                 std::uint64_t* result);

}  // namespace kv::quenda
