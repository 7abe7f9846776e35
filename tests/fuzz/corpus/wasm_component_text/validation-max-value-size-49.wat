(component (type (record
      (field "a" (list u8 134217728))
      (field "b" (list u8 134217728)))))
