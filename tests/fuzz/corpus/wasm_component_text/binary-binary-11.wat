(component binary "\00")
