(component binary "\00asm" "\0d\00\01")
