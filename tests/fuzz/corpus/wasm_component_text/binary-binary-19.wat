(component binary "\00ASM" "\0d\00\01\00")
