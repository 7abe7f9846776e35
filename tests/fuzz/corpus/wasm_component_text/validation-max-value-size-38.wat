(component (type (list u64 536870912)))
