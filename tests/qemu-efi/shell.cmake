# UEFI scenarios started from the firmware's shell: a FAT drive without a
# removable-media loader, whose startup.nsh starts the image with options
# and may list the memory map around it (no network device: the firmware
# reaches its shell without trying network boot first).  Included by
# CMakeLists.txt after services.cmake (efi_boot_test, efi_initrd_test,
# ${x64}, ${rd}).

add_executable(check_shell_memmap check_shell_memmap.cpp)

# A FAT drive directory with the image as \image.efi, <files> copied in
# (pairs of source and path in the drive) and startup.nsh made of <lines>
# (fs0: first, reset -s last); shell_dir names it.
function(efi_shell_drive name)
  cmake_parse_arguments(S "" "" "LINES;COPY" ${ARGN})
  set(dir ${work}/shell-${name})
  file(MAKE_DIRECTORY ${dir})
  set(script "fs0:\r\n")
  foreach(l IN LISTS S_LINES)
    string(APPEND script "${l}\r\n")
  endforeach()
  string(APPEND script "reset -s\r\n")
  file(WRITE ${dir}/startup.nsh "${script}")
  set(copies)
  while(S_COPY)
    list(POP_FRONT S_COPY src dst)
    get_filename_component(sub ${dir}/${dst} DIRECTORY)
    file(MAKE_DIRECTORY ${sub})
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy ${src} ${dir}/${dst})
  endwhile()
  add_custom_command(OUTPUT ${dir}/image.efi
    COMMAND ${CMAKE_COMMAND} -E copy ${BOOTIMAGE_PATH} ${dir}/image.efi
    ${copies}
    DEPENDS bootimage ${BOOTIMAGE_PATH}
    COMMENT "UEFI shell drive ${name}")
  add_custom_target(qemu_efi_shell_${name}_media ALL DEPENDS ${dir}/image.efi)
  set(shell_dir ${dir} PARENT_SCOPE)
endfunction()

# A path of 272 units whose first 255 name a file: sixteen directories, then
# a last component that the first 255 units cut to rrrrrrrreal.img.  The cut
# path is never opened: the start fails with the path's beginning shown.
# A directory named as the initrd is said to be one.  The same file named
# by its own path of exactly 255 units is loaded.
set(deep "")
foreach(i RANGE 0 15)
  string(REPEAT "p" 10 p)
  if(i LESS 10)
    string(APPEND deep "d0${i}_${p}\\")
  else()
    string(APPEND deep "d${i}_${p}\\")
  endif()
endforeach()
string(REPLACE "\\" "/" deep_dir "${deep}")
set(rd_cut ${rd}/rrrrrrrreal.img)
string(REPEAT "cut path " 3001 text_cut)
file(WRITE ${rd_cut} "${text_cut}")

efi_shell_drive(paths_refused
  LINES "\\image.efi nokaslr initrd=\\${deep}rrrrrrrreal.img_not_this_one.img"
        "\\image.efi nokaslr initrd=\\d00_pppppppppp"
  COPY ${rd_cut} ${deep_dir}rrrrrrrreal.img)
ostri_qemu_test(NAME qemu-efi.initrd_paths_refused
  QEMU_ARGS ${x64} -nic none -drive format=raw,file=fat:rw:${shell_dir}
  EXPECT "EFI stub: ERROR: File path too long \\(more than 255 characters\\): d00_pppppppppp\\\\d01_pppppppppp\\\\d02_pppppppppp\\\\d03_pppppppppp\\\\d04_\\.\\.\\.$"
         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000002"
         "EFI stub: ERROR: efi_stub_entry\\(\\) failed!"
         "EFI stub: ERROR: File is a directory: d00_pppppppppp$"
  REJECT "tk: "
  EXIT 0 TIMEOUT 90 LABELS efi)

efi_shell_drive(path_255
  LINES "\\image.efi nokaslr initrd=\\${deep}rrrrrrrreal.img"
  COPY ${rd_cut} ${deep_dir}rrrrrrrreal.img)
efi_initrd_test(initrd_path_255
  QEMU_ARGS ${x64} -nic none -drive format=raw,file=fat:rw:${shell_dir}
  EXPECT "EFI stub: Loaded initrd from command line option"
  CHECK --sig EL64 --nokaslr
  INITRD ${rd_cut})

# Starts that fail late (the second initrd is missing, with the kernel, its
# boot parameters, the command line and the first initrd already in memory)
# return to the shell with nothing left allocated: the memory map's free and
# loader pages are the same before the first and after the last.
set(failing_start "\\image.efi initrd=\\a.img initrd=\\missing.img")
efi_shell_drive(failed_starts
  LINES "echo memory map before" "memmap -sfo"
        ${failing_start} ${failing_start} ${failing_start} ${failing_start} ${failing_start}
        "echo memory map after" "memmap -sfo"
  COPY ${rd}/a.img a.img)
ostri_qemu_test(NAME qemu-efi.failed_starts_give_memory_back
  QEMU_ARGS ${x64} -nic none -drive format=raw,file=fat:rw:${shell_dir}
  EXPECT "EFI stub: ERROR: Failed to open file: missing.img"
         "^memory map after$" "MemoryMapSummary,"
  REJECT "tk: "
  EXIT 0 TIMEOUT 120 LABELS efi)
set_tests_properties(qemu-efi.failed_starts_give_memory_back PROPERTIES FIXTURES_SETUP efi_failed_starts)
add_test(NAME qemu-efi.failed_starts_give_memory_back.memmap
  COMMAND check_shell_memmap ${work}/qemu-logs/qemu-efi.failed_starts_give_memory_back.log
    "EFI stub: ERROR: efi_stub_entry() failed!")
set_tests_properties(qemu-efi.failed_starts_give_memory_back.memmap PROPERTIES
  FIXTURES_REQUIRED efi_failed_starts LABELS "qemu;efi")
