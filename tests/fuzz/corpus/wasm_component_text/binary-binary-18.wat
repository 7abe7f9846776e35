(component binary "msa\00" "\0d\00\01\00")
