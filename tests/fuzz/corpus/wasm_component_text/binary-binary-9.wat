(component $B1 binary "\00asm" "\0d\00\01\00")
