(component $C (core module $M)
    (type (component (alias outer $C $M (core module $a))))
  )
