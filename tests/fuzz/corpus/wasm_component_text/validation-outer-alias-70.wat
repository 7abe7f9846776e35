(component $C (type $R (resource (rep i32)))
    (component (type (component
      (alias outer 2 0 (type $a))
    )))
  )
