(component binary "\00asm" "\00\0d\01\00")
