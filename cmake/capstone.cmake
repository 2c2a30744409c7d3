# Capstone's C sources, unpacked by scripts/setup from Debian's
# librust-capstone-sys-dev into the cache; only the X86 disassembler is built.
set(KV_CAPSTONE_DIR "${KV_CACHE_DIR}/cs/usr/share/cargo/registry/capstone-sys-0.15.0/capstone"
    CACHE PATH "Capstone source folder")
if(NOT EXISTS "${KV_CAPSTONE_DIR}/cs.c")
  message(FATAL_ERROR "Capstone sources not found in ${KV_CAPSTONE_DIR}: run scripts/setup")
endif()
set(_cs ${KV_CAPSTONE_DIR})
add_library(capstone STATIC
  ${_cs}/cs.c ${_cs}/MCInst.c ${_cs}/MCInstrDesc.c ${_cs}/MCRegisterInfo.c
  ${_cs}/SStream.c ${_cs}/utils.c
  ${_cs}/arch/X86/X86Disassembler.c ${_cs}/arch/X86/X86DisassemblerDecoder.c
  ${_cs}/arch/X86/X86IntelInstPrinter.c ${_cs}/arch/X86/X86InstPrinterCommon.c
  ${_cs}/arch/X86/X86Mapping.c ${_cs}/arch/X86/X86Module.c
  ${_cs}/arch/X86/X86ATTInstPrinter.c)
target_compile_definitions(capstone PRIVATE CAPSTONE_HAS_X86 CAPSTONE_USE_SYS_DYN_MEM
                                     PUBLIC CAPSTONE_STATIC)
target_include_directories(capstone SYSTEM PUBLIC ${_cs}/include)
target_compile_options(capstone PRIVATE -w)
