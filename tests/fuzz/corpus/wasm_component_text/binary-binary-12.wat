(component binary "\00as")
