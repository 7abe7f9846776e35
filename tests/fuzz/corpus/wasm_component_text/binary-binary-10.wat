(component binary "")
