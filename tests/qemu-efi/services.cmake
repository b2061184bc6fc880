# UEFI scenarios of the stub's services: the 4/5-level switch, the initrd
# (LoadFile2 from the firmware's and from our own loader, "initrd=" files),
# the seed table and the Secure Boot state.  Included by CMakeLists.txt,
# whose helpers (efi_boot_test, efi_pflash, efi_loader_esp, ${x64}, ${common}, ${secure}) it uses.

add_executable(check_initrd check_initrd.cpp)

# Initrd payloads: text, odd sizes, one larger than the 1 MiB read chunk.
set(rd ${work}/initrd)
file(MAKE_DIRECTORY ${rd})
string(REPEAT "first initrd file " 90000 text_a)
file(WRITE ${rd}/a.img "${text_a}end of a")
string(REPEAT "second " 5003 text_b)
file(WRITE ${rd}/b.img "${text_b}b")
string(REPEAT "ovmf initrd " 30001 text_o)
file(WRITE ${rd}/ovmf.img "${text_o}")

# A scenario whose initrd is checked against the files it came from.
function(efi_initrd_test name)
  cmake_parse_arguments(E "" "" "QEMU_ARGS;EXPECT;REJECT;CHECK;INITRD" ${ARGN})
  efi_boot_test(${name} QEMU_ARGS ${E_QEMU_ARGS} EXPECT ${E_EXPECT} REJECT ${E_REJECT} CHECK ${E_CHECK})
  add_test(NAME qemu-efi.${name}.initrd
    COMMAND check_initrd ${work}/qemu-logs/qemu-efi.${name}.log ${E_INITRD})
  set_tests_properties(qemu-efi.${name}.initrd PROPERTIES FIXTURES_REQUIRED efi_${name} LABELS "qemu;efi")
endfunction()

# OVMF runs 4-level; with LA57 the stub switches to 5 levels right before
# the jump: the new root's entry 0 is the firmware's old root.
efi_boot_test(la57_switch
  QEMU_ARGS ${x64} -cpu qemu64,+la57 -kernel ${BOOTIMAGE_PATH} -append "la57 nokaslr"
  EXPECT "tk: paging 5$" "tk: pgd0 0x[0-9a-f]*067$"
  CHECK --sig EL64 --nokaslr)
efi_boot_test(la57_no5lvl
  QEMU_ARGS ${x64} -cpu qemu64,+la57 -kernel ${BOOTIMAGE_PATH} -append "no5lvl"
  EXPECT "tk: paging 4$"
  CHECK --sig EL64)

# The firmware's own kernel loader publishes -initrd through LoadFile2 on
# the vendor media path; its "initrd=" word is not used then.  A random
# seed table comes from the virtio RNG; without an RNG there is none.
efi_initrd_test(initrd_firmware_lf2
  QEMU_ARGS ${x64} -device virtio-rng-pci -kernel ${BOOTIMAGE_PATH} -initrd ${rd}/ovmf.img
    -append "initrd firmware"
  EXPECT "EFI stub: Loaded initrd from OSTRI_EFI_INITRD_MEDIA_GUID device path"
         "tk: efi_table 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b 0x[0-9a-f]+ 0x20 "
  REJECT "Loaded initrd from command line option"
  CHECK --sig EL64
  INITRD ${rd}/ovmf.img)
efi_initrd_test(initrd_noinitrd
  QEMU_ARGS ${x64} -kernel ${BOOTIMAGE_PATH} -initrd ${rd}/ovmf.img -append "noinitrd"
  REJECT "Loaded initrd" "tk: efi_table 1ce1e5bc"
  CHECK --sig EL64
  INITRD --none)

# Our own loader: a LoadFile2 initrd (preferred over the "initrd=" word it
# also passes), and "initrd=" files read from the loader's volume.
function(efi_initrd_esp name loader_target)
  efi_loader_esp(${name} ${loader_target}
    COPY ${rd}/a.img a.img ${rd}/b.img b.img ${rd}/b.img dir/b.img)
  set(esp_dir ${esp_dir} PARENT_SCOPE)
endfunction()

get_property(lf2_img GLOBAL PROPERTY efi_loader_initrd_LF2_FILE)
efi_initrd_esp(lf2 efi_loader_lf2)
efi_initrd_test(initrd_loader_lf2
  QEMU_ARGS ${x64} -drive format=raw,file=fat:rw:${esp_dir}
  EXPECT "efi-loader: initrd published through LoadFile2"
         "EFI stub: Loaded initrd from OSTRI_EFI_INITRD_MEDIA_GUID device path"
  REJECT "Loaded initrd from command line option"
  CHECK --sig EL64 --nokaslr
  INITRD ${lf2_img})

efi_initrd_esp(files efi_loader_files)
efi_initrd_test(initrd_files
  QEMU_ARGS ${x64} -drive format=raw,file=fat:rw:${esp_dir}
  EXPECT "EFI stub: Loaded initrd from command line option"
  CHECK --sig EL64 --nokaslr
  INITRD --below 7fffffff ${rd}/a.img ${rd}/b.img)
efi_initrd_esp(files_nochunk efi_loader_files_nochunk)
efi_initrd_test(initrd_files_nochunk
  QEMU_ARGS ${x64} -drive format=raw,file=fat:rw:${esp_dir}
  EXPECT "EFI stub: Loaded initrd from command line option"
  CHECK --sig EL64
  INITRD --below 7fffffff ${rd}/a.img ${rd}/b.img)
efi_initrd_esp(noinitrd efi_loader_noinitrd)
efi_initrd_test(initrd_files_noinitrd
  QEMU_ARGS ${x64} -drive format=raw,file=fat:rw:${esp_dir}
  REJECT "Loaded initrd"
  CHECK --sig EL64
  INITRD --none)

# A named file that is missing ends the boot through Exit (which the
# loader's stand-in image handle cannot take back: the stub then halts).
efi_initrd_esp(files_missing efi_loader_files_missing)
ostri_qemu_test(NAME qemu-efi.initrd_files_missing
  QEMU_ARGS ${x64} -drive format=raw,file=fat:rw:${esp_dir}
  EXPECT "EFI stub: ERROR: Failed to open file: missing.img"
         "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e"
         "EFI stub: ERROR: efi_stub_entry\\(\\) failed!"
  REJECT "tk: start"
  EXIT any TIMEOUT 60 LABELS efi)

# Secure Boot state.  Plain firmware has no SecureBoot variable: disabled.
efi_boot_test(secure_boot_absent
  QEMU_ARGS ${x64} -kernel ${BOOTIMAGE_PATH} -append "secure boot absent"
  EXPECT "tk: secure_boot 0x2$"
  REJECT "Secure Boot is enabled"
  CHECK --sig EL64)
# Secure-boot firmware with empty variables is in setup mode: disabled.
efi_pflash(fw setup_mode ${OVMF_DIR}/OVMF_CODE_4M.secboot.fd ${OVMF_DIR}/OVMF_VARS_4M.fd)
efi_boot_test(secure_boot_setup_mode
  QEMU_ARGS ${fw}
    -kernel ${BOOTIMAGE_PATH} -append "setup mode"
  EXPECT "tk: secure_boot 0x2$"
  REJECT "Secure Boot is enabled"
  CHECK --sig EL64)
# Enrolled test keys and the image signed with them: the firmware verifies
# and starts it through the PE entry, the stub reports Secure Boot on.
find_program(SBSIGN sbsign REQUIRED)
find_program(OPENSSL openssl REQUIRED)
set(snakeoil_key /usr/share/ovmf/PkKek-1-snakeoil.key)
set(snakeoil_cert /usr/share/ovmf/PkKek-1-snakeoil.pem)
# A FAT drive holding <file> (built by <target>) signed with the packaged
# test key; the key is protected by its documented passphrase.
function(efi_signed_esp name file target comment)
  set(dir ${work}/esp-${name})
  set(key ${work}/snakeoil-${name}.key)
  add_custom_command(OUTPUT ${dir}/EFI/BOOT/BOOTX64.EFI
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/EFI/BOOT
    COMMAND ${OPENSSL} pkey -in ${snakeoil_key} -passin pass:snakeoil -out ${key}
    COMMAND ${SBSIGN} --key ${key} --cert ${snakeoil_cert} --output ${dir}/EFI/BOOT/BOOTX64.EFI ${file}
    DEPENDS ${target} ${file}
    COMMENT "${comment}")
  add_custom_target(qemu_efi_${name}_media ALL DEPENDS ${dir}/EFI/BOOT/BOOTX64.EFI)
  set(esp_dir ${dir} PARENT_SCOPE)
endfunction()
set(snakeoil_fw ${OVMF_DIR}/OVMF_CODE_4M.snakeoil.fd ${OVMF_DIR}/OVMF_VARS_4M.snakeoil.fd)

efi_signed_esp(signed ${BOOTIMAGE_PATH} bootimage "Signed UEFI image")
efi_pflash(fw signed ${snakeoil_fw})
efi_boot_test(secure_boot_signed
  QEMU_ARGS ${fw}
    -drive format=raw,file=fat:rw:${esp_dir}
  EXPECT "EFI stub: UEFI Secure Boot is enabled." "tk: type_of_loader 0x21$" "tk: secure_boot 0x3$"
  CHECK --sig EL64)
# The same firmware after a shim told not to verify: its volatile state
# variable turns the result to disabled.  The signed loader sets it.
get_property(mok_loader GLOBAL PROPERTY efi_loader_mok_FILE)
efi_signed_esp(mok ${mok_loader} efi_loader_mok "Signed MOK test loader")
efi_pflash(fw mok ${snakeoil_fw})
efi_boot_test(secure_boot_shim_off
  QEMU_ARGS ${fw}
    -drive format=raw,file=fat:rw:${esp_dir}
  EXPECT "efi-loader: MokSBStateRT set" "tk: secure_boot 0x2$"
  REJECT "Secure Boot is enabled"
  CHECK --sig EL64 --nokaslr)

# 32-bit firmware: every service above through the thunk.  The firmware's
# LoadFile2 initrd, the seed from the virtio RNG, the variables of setup
# mode; no 5-level switch under 32-bit firmware even with LA57.
efi_pflash(fw mixed_services ${ovmf32})
efi_initrd_test(mixed_initrd_seed
  QEMU_ARGS ${fw} -cpu qemu64,+la57 -device virtio-rng-pci
    -kernel ${BOOTIMAGE_PATH} -initrd ${rd}/ovmf.img -append "mixed services"
  EXPECT "EFI stub: Loaded initrd from OSTRI_EFI_INITRD_MEDIA_GUID device path"
         "tk: paging 4$" "tk: secure_boot 0x2$"
         "tk: efi_table 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b 0x[0-9a-f]+ 0x20 "
  CHECK --sig EL32
  INITRD ${rd}/ovmf.img)
# "initrd=" files through the 32-bit file protocol (Open takes two
# 64-bit arguments), started at the 32-bit PE entry by our loader.
efi_loader_esp(pe32-files efi_loader_pe32_files IA32 COPY ${rd}/a.img a.img ${rd}/b.img dir/b.img)
efi_pflash(fw pe32_files ${ovmf32})
efi_initrd_test(mixed_initrd_files
  QEMU_ARGS ${fw}
    -drive format=raw,file=fat:rw:${esp_dir}
  EXPECT "EFI stub: Loaded initrd from command line option"
  CHECK --sig EL32 --nokaslr
  INITRD --below 7fffffff ${rd}/a.img ${rd}/b.img)

# Seeds a loader left behind: the "RandomSeed" variable (read, then deleted)
# and a previous table (carried over behind it).  Without an RNG the table
# holds exactly those 16 + 16 bytes; with the virtio RNG 32 more in front.
foreach(v norng rng)
  efi_loader_esp(seed-${v} efi_loader_seed)
endforeach()
efi_boot_test(seed_from_loader
  QEMU_ARGS ${x64} -drive format=raw,file=fat:rw:${work}/esp-seed-norng
  EXPECT "efi-loader: seed variable and table left"
         "tk: efi_table 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b 0x[0-9a-f]+ 0x20 0x1111111100000020 0x1111111111111111$"
  CHECK --sig EL64 --nokaslr)
efi_boot_test(seed_from_loader_and_rng
  QEMU_ARGS ${x64} -device virtio-rng-pci -drive format=raw,file=fat:rw:${work}/esp-seed-rng
  EXPECT "efi-loader: seed variable and table left"
         "tk: efi_table 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b 0x[0-9a-f]+ 0x40 "
  REJECT "WARNING"
  CHECK --sig EL64 --nokaslr)

# "initrd=" with a full device path: the file system is found through the
# firmware's text-to-device-path conversion, the file by the remaining node.
efi_initrd_esp(devpath efi_loader_devpath)
efi_initrd_test(initrd_device_path
  QEMU_ARGS ${x64} -drive format=raw,file=fat:rw:${esp_dir}
  EXPECT "efi-loader: initrd named by device path" "tk: cmdline \"devpath initrd=PciRoot"
         "EFI stub: Loaded initrd from command line option"
  REJECT "Failed to handle fs_proto" "Unexpected device path node"
  CHECK --sig EL64 --nokaslr
  INITRD ${rd}/a.img)
