// The windows' module, placed into the program at build time (QUORIN_GUI_MODULE_FILE).

#ifndef QUORIN_GUI_MODULE_FILE
#error "QUORIN_GUI_MODULE_FILE names the module to embed"
#endif

asm(".section .rodata\n"
    ".balign 64\n"
    ".global quorin_gui_module_begin\n"
    ".hidden quorin_gui_module_begin\n"
    "quorin_gui_module_begin:\n"
    ".incbin \"" QUORIN_GUI_MODULE_FILE "\"\n"
    ".global quorin_gui_module_end\n"
    ".hidden quorin_gui_module_end\n"
    "quorin_gui_module_end:\n"
    ".previous\n");
