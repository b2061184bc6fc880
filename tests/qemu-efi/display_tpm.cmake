# Graphics output, TPM and PCI scenarios under OVMF (included by CMakeLists.txt,
# which defines work, common, x64, secure, efi_boot_test and efi_pflash).
#
# QEMU's standard VGA under OVMF offers 30 modes, all BGR at 32 bits, mode 0
# (1280x800) current; OVMF puts its 16 MiB BAR 0 at 0xc0000000 on this
# machine, which is where screen_info must point.
set(bgr "depth=32 base=0xc0000000 size=0x[0-9a-f]+ linelength=[0-9]+ red=8/16 green=8/8 blue=8/0 rsvd=8/24 pages=1 caps=0x1$")

efi_boot_test(gop_default
  QEMU_ARGS ${x64} -vga std -kernel ${BOOTIMAGE_PATH} -append "nokaslr"
  EXPECT "tk: screen .* isvga=0x70$"
         "tk: lfb width=1280 height=800 depth=32 base=0xc0000000 size=0x3e8000 linelength=5120 red=8/16 green=8/8 blue=8/0 rsvd=8/24 pages=1 caps=0x1$"
  REJECT "EFI stub: ERROR" "tk: tpm_log"
  CHECK --sig EL64 --nokaslr)

efi_boot_test(gop_resolution
  QEMU_ARGS ${x64} -kernel ${BOOTIMAGE_PATH} -append "video=efifb:1024x768"
  EXPECT "tk: lfb width=1024 height=768 depth=32 base=0xc0000000 size=0x300000 linelength=4096 "
  CHECK --sig EL64)

# Hexadecimal mode number: mode 3 is 800x600.
efi_boot_test(gop_mode_number
  QEMU_ARGS ${x64} -kernel ${BOOTIMAGE_PATH} -append "video=efifb:mode=0x3"
  EXPECT "tk: lfb width=800 height=600 ${bgr}"
  CHECK --sig EL64)

# An unknown word is skipped; "auto" takes the largest area (2048x2048).
efi_boot_test(gop_auto
  QEMU_ARGS ${x64} -kernel ${BOOTIMAGE_PATH} -append "video=efifb:foo,auto"
  EXPECT "tk: lfb width=2048 height=2048 depth=32 base=0xc0000000 size=0x1000000 linelength=8192 "
  CHECK --sig EL64)

# No RGB mode exists: the error, and the current mode is described.
efi_boot_test(gop_no_such_mode
  QEMU_ARGS ${x64} -kernel ${BOOTIMAGE_PATH} -append "video=efifb:1024x768-rgb"
  EXPECT "EFI stub: ERROR: Couldn't find requested mode"
         "tk: lfb width=1280 height=800 ${bgr}"
  CHECK --sig EL64)

# The list (last word wins over "auto"), then the 10-second key wait.
efi_boot_test(gop_list
  QEMU_ARGS ${x64} -kernel ${BOOTIMAGE_PATH} -append "video=efifb:auto,list"
  EXPECT "Available graphics modes are 0-29$"
         "  \\* = current mode$"
         "Mode   0 \\* : Resolution 1280x800-bgr$"
         "Mode  27   : Resolution 2048x2048-bgr$"
         "Press any key to continue \\(or wait 10 seconds\\)"
         "tk: lfb width=1280 height=800 ${bgr}"
  CHECK --sig EL64)

# virtio-gpu's GOP has no linear framebuffer: nothing is described; beside
# the standard VGA it is passed over.
efi_boot_test(gop_virtio_only
  QEMU_ARGS ${x64} -vga none -device virtio-gpu-pci -kernel ${BOOTIMAGE_PATH} -append "x"
  EXPECT "tk: screen .* isvga=0x0$"
         "tk: lfb width=0 height=0 depth=0 base=0x0 size=0x0 linelength=0 red=0/0 green=0/0 blue=0/0 rsvd=0/0 pages=0 caps=0x0$"
  CHECK --sig EL64)
efi_boot_test(gop_vga_and_virtio
  QEMU_ARGS ${x64} -vga std -device virtio-gpu-pci -kernel ${BOOTIMAGE_PATH} -append "x"
  EXPECT "tk: lfb width=1280 height=800 ${bgr}"
  CHECK --sig EL64)

# 32-bit firmware: the GOP mode record in its 32-bit layout.
efi_pflash(fw gop32 ${ovmf32})
efi_boot_test(gop_mixed
  QEMU_ARGS ${fw}
    -kernel ${BOOTIMAGE_PATH} -append "video=efifb:1024x768"
  EXPECT "tk: lfb width=1024 height=768 depth=32 base=0xc0000000 size=0x300000 linelength=4096 "
  CHECK --sig EL32)
# The key wait's timer and its two-entry event array in the 32-bit layout:
# the wait must time out, not fail.
efi_pflash(fw gop32_list ${ovmf32})
efi_boot_test(gop_mixed_list
  QEMU_ARGS ${fw}
    -kernel ${BOOTIMAGE_PATH} -append "video=efifb:list"
  EXPECT "Mode   0 \\* : Resolution 1280x800-bgr$" "Press any key to continue"
  REJECT "Unable to read key"
  CHECK --sig EL32)

# TPM 2.0 (swtpm behind tpm-tis): the load options and a LoadFile2 initrd
# measured into PCR 9, the event log handed on, PCR 9 read back by the test
# kernel and replayed from the log.  Each scenario runs its own emulator.
find_program(SWTPM swtpm REQUIRED)
find_package(OpenSSL REQUIRED)
add_executable(check_tpm_log check_tpm_log.cpp)
target_link_libraries(check_tpm_log PRIVATE OpenSSL::Crypto)

function(efi_tpm_test name)
  cmake_parse_arguments(T "" "" "QEMU_ARGS;EXPECT;CHECK" ${ARGN})
  set(state ${work}/swtpm-${name})
  set(log ${work}/qemu-logs/qemu-efi.${name}.log)
  file(MAKE_DIRECTORY ${work}/qemu-logs)
  set(args --log ${log} --timeout 60 --exit 33 --expect "tk: result PASS")
  foreach(e IN LISTS T_EXPECT)
    list(APPEND args --expect "${e}")
  endforeach()
  add_test(NAME qemu-efi.${name}
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/with_swtpm.sh ${state} --
      $<TARGET_FILE:qemu_runner> ${args} -- ${QEMU_SYSTEM_X86_64} ${T_QEMU_ARGS}
      -chardev socket,id=chrtpm,path=${state}/ctrl.sock
      -tpmdev emulator,id=tpm0,chardev=chrtpm -device tpm-tis,tpmdev=tpm0)
  set_tests_properties(qemu-efi.${name} PROPERTIES TIMEOUT 90 LABELS "qemu;efi"
    FIXTURES_SETUP efi_${name})
  add_test(NAME qemu-efi.${name}.eventlog COMMAND check_tpm_log ${log} ${T_CHECK})
  set_tests_properties(qemu-efi.${name}.eventlog PROPERTIES FIXTURES_REQUIRED efi_${name}
    LABELS "qemu;efi")
endfunction()

efi_tpm_test(tpm_load_options
  QEMU_ARGS ${x64} -kernel ${BOOTIMAGE_PATH} -append "measured options nokaslr"
  EXPECT "tk: tpm_log version=2 " "tk: tpm_pcr9 [0-9a-f]{64}$"
  CHECK --options "measured options nokaslr")

# The firmware's loader hands the initrd through LoadFile2 (measured) and
# names it on the command line.
set(initrd ${work}/tpm-initrd.img)
string(REPEAT "measured initrd 0123456789abcdef\n" 4096 initrd_text)
file(WRITE ${initrd} "${initrd_text}")
efi_tpm_test(tpm_initrd
  QEMU_ARGS ${x64} -kernel ${BOOTIMAGE_PATH} -initrd ${initrd} -append "with initrd"
  EXPECT "EFI stub: Measured initrd data into PCR 9" "tk: ramdisk_size 0x21000$"
  CHECK --options "with initrd initrd=initrd" --initrd ${initrd})

# A loader asked for the log and measured into PCR 23 before starting the
# image: its event and the stub's are in the final-events table when the
# copy is made, and final_events_preboot_size counts exactly them.
efi_loader_esp(tpm efi_loader_tpm)
efi_tpm_test(tpm_final_events
  QEMU_ARGS ${x64} -drive format=raw,file=fat:rw:${esp_dir}
  EXPECT "efi-loader: event log requested, PCR 23 measured" "tk: tpm_log version=2 size=0x[0-9a-f]+ final=0x[1-9a-f]"
  CHECK --options "tpm final events nokaslr" --no-nul --final-tail 23)

# Mixed mode: HashLogExtendEvent and GetEventLog through the thunk.  The
# firmware starts the handover entry, so there are no load options.
efi_pflash(fw tpm32 ${ovmf32})
efi_tpm_test(tpm_mixed
  QEMU_ARGS ${fw}
    -kernel ${BOOTIMAGE_PATH} -initrd ${initrd} -append "mixed measured"
  EXPECT "EFI stub: Measured initrd data into PCR 9" "tk: tpm_log version=2 "
  CHECK --no-options --initrd ${initrd})

# PCI option ROMs: a device with our test ROM in its ROM BAR gets a record
# with the ROM's bytes; the same device with rombar=0 gets none.  Bridges:
# "efi=disable_early_pci_dma" clears bus mastering of a root port with a
# device below it; without the option the firmware's setting stays.
add_executable(pci_rom_tool pci_rom_tool.cpp)
set(test_rom ${work}/test-option.rom)
add_custom_command(OUTPUT ${test_rom} COMMAND pci_rom_tool make ${test_rom} DEPENDS pci_rom_tool)
add_custom_target(qemu_efi_test_rom ALL DEPENDS ${test_rom})
set(rom_devices -nic none -device virtio-rng-pci,addr=0x5,romfile=${test_rom}
  -device virtio-rng-pci,addr=0x6,romfile=${test_rom},rombar=0)
function(efi_rom_test name)
  cmake_parse_arguments(R "" "" "QEMU_ARGS;CHECK" ${ARGN})
  efi_boot_test(${name} QEMU_ARGS ${R_QEMU_ARGS} EXPECT "tk: setup_data .* type=0x3 " CHECK ${R_CHECK})
  add_test(NAME qemu-efi.${name}.rom
    COMMAND pci_rom_tool check ${work}/qemu-logs/qemu-efi.${name}.log ${test_rom} 0:0:5.0 --absent 0:0:6.0)
  set_tests_properties(qemu-efi.${name}.rom PROPERTIES FIXTURES_REQUIRED efi_${name} LABELS "qemu;efi")
endfunction()
efi_rom_test(pci_option_rom
  QEMU_ARGS ${x64} ${rom_devices} -kernel ${BOOTIMAGE_PATH} -append "rom"
  CHECK --sig EL64)
efi_pflash(fw rom32 ${ovmf32})
efi_rom_test(pci_option_rom_mixed
  QEMU_ARGS ${fw}
    ${rom_devices} -kernel ${BOOTIMAGE_PATH} -append "rom mixed"
  CHECK --sig EL32)

set(bridge -nic none -device pcie-root-port,id=rp1,bus=pcie.0,addr=0x10,chassis=1
  -device virtio-rng-pci,bus=rp1)
efi_boot_test(pci_bridge_dma_off
  QEMU_ARGS ${x64} ${bridge} -kernel ${BOOTIMAGE_PATH} -append "efi=disable_early_pci_dma"
  EXPECT "tk: pci_bridge 0:16.0 command=0x3$"
  REJECT "EFI stub: ERROR"
  CHECK --sig EL64)
efi_boot_test(pci_bridge_dma_default
  QEMU_ARGS ${x64} ${bridge} -kernel ${BOOTIMAGE_PATH} -append "efi=disable_early_pci_dma,no_disable_early_pci_dma"
  EXPECT "tk: pci_bridge 0:16.0 command=0x7$"
  CHECK --sig EL64)
