/* Code that start-up does not run, after all the other code: the compiler's cold code (error paths,
   cold functions) and the own functions of the sources that only an update's download and install or a
   page's later calls use. Templates are left where the link puts them, since start-up code shares them.
   The kernel maps code in 64 KiB runs around each page that runs; a run that holds only this code is
   left out of the program's memory. Only the layout depends on this list: a source that moves into
   start-up costs memory, not correctness. */
SECTIONS
{
  .text.rare :
  {
    *(.text.unlikely .text.*_unlikely .text.unlikely.*)
    *update_manifest.cpp.o(.text._ZN2kq* .text._ZNK2kq* .text._ZL*)
    *update_download.cpp.o(.text._ZN2kq* .text._ZNK2kq* .text._ZL*)
    *update_install.cpp.o(.text._ZN2kq* .text._ZNK2kq* .text._ZL*)
    *rfc3339.cpp.o(.text._ZN2kq* .text._ZNK2kq* .text._ZL*)
    *minisign.cpp.o(.text._ZN2kq* .text._ZNK2kq* .text._ZL*)
    *access_check.cpp.o(.text._ZN2kq* .text._ZNK2kq* .text._ZL*)
    *asset_protocol.cpp.o(.text._ZN2kq* .text._ZNK2kq* .text._ZL*)
    *result.cpp.o(.text._ZN2kq* .text._ZNK2kq* .text._ZL*)
  }
}
INSERT AFTER .fini;
