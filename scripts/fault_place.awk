# Says whose fault a report of the fuzz target describes: "own" (the project's code), "library"
# (the image library or one of its codecs) or "unknown". Reads either a sanitizer report of the fuzz
# target (mode=sanitizer) or valgrind memcheck's log of fuzz_replay on the same input (mode=memcheck).
#   awk -v mode=sanitizer|memcheck -f scripts/fault_place.awk REPORT
#
# A fault is blamed on the code that made the bad access: the innermost stack frame in the
# project's code or in a library, past the C, C++, sanitizer, fuzzer and valgrind runtimes (whose
# frames only carry out a call). A bad access in the project's code with the library further up
# the stack is the library's when the memory is not the project's own: the library called one of
# the tool's callbacks (the reads of the input) with a buffer or pointer of its own that does not
# hold what it asked for. A jump to an address that holds no code, or a report without a frame of
# either kind, comes of a return address or pointer that something overwrote: "unknown".
#
# The parent of a sanitizer build applies this rule, as stated here, to what its decoding child
# prints (sanitizer_report_is_own in tool/sanitizer_reports.cpp); both are checked against the same
# reports in tests/fault_reports, by tests/fault_place_test.sh's table.
#
# A sanitizer report describes one fault. From memcheck, which also sees the library's own reads
# and writes, the first bad access counts (an invalid read, write or free, a jump to an invalid
# address, or the signal that ended the run; reads of unset bytes corrupt nothing and are
# skipped), and so does the first invalid write: the input is the library's when either is; the
# project's when memcheck saw only bad accesses of the project's own; "none" when it saw none.

# The kind of one stack frame: "own", "library" or "runtime".
function frame_kind(line) {
  if (line ~ /vg_replace_|vgpreload_/) return "runtime"
  if (line ~ /[\/ (](tool|binarisation|fuzz|tests)\/[^ ():]+\.(cpp|h):[0-9]+/ ||
      line ~ /\(in [^)]*\/fuzz_replay\)/)
    return "own"
  if (line ~ /\.so[.0-9]*(\+0x[0-9a-f]+)?\)/ &&
      line !~ /libc\.so|libstdc\+\+|libgcc_s|libm\.so|ld-linux|libclang_rt|libasan|libubsan/)
    return "library"
  return "runtime"
}

# Opens the next report block; its frames go to the access stack until another section starts.
function open_block(counted, is_write) {
  blocks++
  counted_block[blocks] = counted
  write_block[blocks] = is_write
  section = "access"
}

function note_frame(line,    kind) {
  kind = frame_kind(line)
  if (kind == "runtime" || section == "" || section == "skip") return
  if (section == "access") {
    if (access[blocks] == "") access[blocks] = kind
    else if (kind == "library") library_above[blocks] = 1
  } else if (section == "owner" && owner[blocks] == "") {
    owner[blocks] = kind
  }
}

function verdict(b) {
  if (wild[b] || access[b] == "") return "unknown"
  if (access[b] == "library") return "library"
  if (library_above[b] && owner[b] != "own") return "library"
  return "own"
}

mode == "sanitizer" && blocks == 0 &&
    /ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:/ {
  open_block(1, 0)
  # UBSan checks only instrumented code, names where it found the fault and may print no stack:
  # that place is the innermost frame.
  if (/runtime error:/) note_frame($0)
  if (match($0, /SEGV on unknown address 0x[0-9a-f]+ \(pc 0x[0-9a-f]+/)) {
    split(substr($0, RSTART, RLENGTH), words, " ")
    if (words[5] == words[7]) wild[blocks] = 1
  }
  next
}
mode == "sanitizer" && /^ *#[0-9]+ / { note_frame($0); next }
mode == "sanitizer" && /(previously )?allocated by thread/ { section = "owner"; next }
mode == "sanitizer" && /freed by thread/ { section = "skip"; next }

mode == "memcheck" && /^==[0-9]+== [A-Z]/ {
  if (/Invalid (read|write) of size|Invalid free|Mismatched free|Process terminating|Jump to the invalid address/) {
    open_block(1, $0 ~ /Invalid write of size/)
    if (/Jump to the invalid address/) wild[blocks] = 1
  } else {
    open_block(0, 0)
  }
  next
}
mode == "memcheck" && /^==[0-9]+== +(at|by) 0x/ { note_frame($0); next }
mode == "memcheck" && (/Address 0x[0-9a-fA-F]+ is .*alloc'd/ || /Block was alloc'd at/) {
  section = "owner"
  next
}
mode == "memcheck" && /Address 0x[0-9a-fA-F]+ is .*free'd/ { section = "skip"; next }
mode == "memcheck" && /^==[0-9]+== *$/ { section = ""; next }

END {
  if (mode == "sanitizer") {
    print blocks ? verdict(1) : "unknown"
    exit
  }
  first = write = ""
  for (b = 1; b <= blocks; b++) {
    if (!counted_block[b]) continue
    if (first == "") first = verdict(b)
    if (write == "" && write_block[b]) write = verdict(b)
  }
  if (first == "") print "none"
  else if (first != "own" || write == "library") print "library"
  else print "own"
}
